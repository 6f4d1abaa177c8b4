// Accounts, confirmation codes and bearer tokens of the service, kept in one SQLite file.
#include "accounts/accounts.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "accounts/private_files.h"
#include "common/paths.h"
#include "common/text.h"

namespace kalvido::server {
namespace {

const char* const WRONG_CREDENTIALS = "Неверная почта или пароль.";
const char* const BAD_EMAIL = "Введите корректный адрес электронной почты.";
const char* const ALREADY_REGISTERED =
    "Этот адрес уже зарегистрирован. Войдите или сбросьте пароль.";
const char* const SHORT_PASSWORD = "Пароль должен быть не короче 6 символов.";
const char* const WRONG_CODE = "Неверный код подтверждения.";
const char* const NO_CODE = "Код недействителен или истёк. Запросите новый код.";
const char* const TRIES_USED = "Слишком много неверных попыток. Запросите новый код.";
const char* const TOO_SOON = "Код уже отправлен. Новый можно запросить через минуту.";
const char* const TOO_MANY = "Слишком много запросов кода. Попробуйте через час.";
const char* const CODES_EXHAUSTED =
    "Слишком много неверных кодов для этого адреса. Попробуйте через сутки.";

// One prepared statement; values are always bound, never spliced into the SQL text.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const std::string& v) {
        check(sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_text(int i, const std::string& v) {
        check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    // True while there is a row.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("SQLite: " + message);
    }
}

// Several statements that must land together.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec(db_, "COMMIT");
        done_ = true;
    }

private:
    sqlite3* db_;
    bool done_ = false;
};

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL,
    email_key TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
    email_key TEXT NOT NULL,
    purpose TEXT NOT NULL,
    code_hash BLOB NOT NULL,
    expires_at INTEGER NOT NULL,
    tries_left INTEGER NOT NULL,
    PRIMARY KEY (email_key, purpose)
);
CREATE TABLE IF NOT EXISTS code_requests (
    email_key TEXT NOT NULL,
    purpose TEXT NOT NULL,
    requested_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS code_requests_by_key ON code_requests (email_key, purpose);
CREATE TABLE IF NOT EXISTS code_failures (
    email_key TEXT NOT NULL,
    failed_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS code_failures_by_key ON code_failures (email_key);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_by_account ON tokens (account_id);
)sql";

std::size_t utf8_length(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string hash_of(const std::string& data, const std::string& key = {}) {
    std::string out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
                       key.size());
    return out;
}

// The secret that keys the code hashes: without it a stolen database does not give away
// the pending codes (six digits are quickly tried otherwise).
std::string load_code_key(const std::filesystem::path& file) {
    {
        std::ifstream in(file, std::ios::binary);
        std::string key((std::istreambuf_iterator<char>(in)), {});
        if (key.size() == crypto_generichash_KEYBYTES) return key;
    }
    std::string key(crypto_generichash_KEYBYTES, '\0');
    randombytes_buf(key.data(), key.size());
    const auto tmp = std::filesystem::path(file).concat(".new");
    write_private_file(tmp, key);
    std::filesystem::rename(tmp, file);
    return key;
}

}  // namespace

std::optional<std::string> normalise_email(const std::string& email) {
    const std::string e(common::trim(email));
    if (e.empty()) return std::nullopt;
    const auto at = e.rfind('@');
    if (e.size() > 254 || at == std::string::npos || at == 0 || at > 64 || at + 1 >= e.size())
        return std::nullopt;
    // No white space, control characters or header punctuation: the address goes into a
    // mail header and must not be able to add lines to it.
    for (unsigned char c : e)
        if (c <= ' ' || c == 0x7F ||
            std::string_view("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
    const std::string domain = e.substr(at + 1);
    if (e.find('@') != at || domain.find('.') == std::string::npos || domain.front() == '.' ||
        domain.back() == '.' || domain.find("..") != std::string::npos)
        return std::nullopt;
    return e;
}

std::optional<std::string> email_key(const std::string& email) {
    auto address = normalise_email(email);
    if (address) *address = common::ascii_lower(*address);
    return address;
}

AccountStore::AccountStore(const std::filesystem::path& database, AccountOptions options)
    : options_(std::move(options)) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    hashing_free_ = options_.hashing_slots > 0
                        ? options_.hashing_slots
                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Password hashes are nobody else's business: a new database starts readable by the
    // owner alone (SQLite gives its journal files the same permissions).
    if (!std::filesystem::exists(database)) write_private_file(database, {});
    if (sqlite3_open_v2(common::path_to_utf8(database).c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + common::path_to_utf8(database) + ": " + message);
    }
    try {
        sqlite3_busy_timeout(db_, 5000);
        exec(db_, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
        exec(db_, SCHEMA);
        code_key_ = load_code_key(std::filesystem::path(database).replace_extension(".codekey"));
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
    std::string random(16, '\0');
    randombytes_buf(random.data(), random.size());
    dummy_hash_ = hash_password(random);
}

AccountStore::~AccountStore() {
    sqlite3_close(db_);
}

std::int64_t AccountStore::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
        .count();
}

class AccountStore::HashingSlot {
public:
    explicit HashingSlot(const AccountStore& store) : store_(store) {
        std::unique_lock lock(store_.hashing_mutex_);
        store_.hashing_done_.wait(lock, [&] { return store_.hashing_free_ > 0; });
        --store_.hashing_free_;
    }
    ~HashingSlot() {
        {
            std::lock_guard lock(store_.hashing_mutex_);
            ++store_.hashing_free_;
        }
        store_.hashing_done_.notify_one();
    }
    HashingSlot(const HashingSlot&) = delete;
    HashingSlot& operator=(const HashingSlot&) = delete;

private:
    const AccountStore& store_;
};

bool AccountStore::verify_password(const std::string& hash, const std::string& password) const {
    HashingSlot slot(*this);
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string AccountStore::hash_password(const std::string& password) const {
    HashingSlot slot(*this);
    const auto ops = options_.light_password_hashing ? crypto_pwhash_OPSLIMIT_MIN
                                                     : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const auto mem = options_.light_password_hashing ? crypto_pwhash_MEMLIMIT_MIN
                                                     : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return out;
}

std::string AccountStore::code_hash(const std::string& key, Purpose purpose,
                                    const std::string& code) const {
    return hash_of(key + '\n' + (purpose == Purpose::reset ? "reset" : "register") + '\n' + code,
                   code_key_);
}

Outcome AccountStore::issue_code(const std::string& key, Purpose purpose, bool deliver) {
    const char* p = purpose == Purpose::reset ? "reset" : "register";
    const std::int64_t t = now();
    Transaction tx(db_);
    Statement(db_, "DELETE FROM code_requests WHERE requested_at <= ?").bind(1, t - 3600).step();
    Statement recent(db_,
                     "SELECT COUNT(*), MAX(requested_at) FROM code_requests "
                     "WHERE email_key = ? AND purpose = ?");
    recent.bind_text(1, key).bind_text(2, p).step();
    const std::int64_t count = recent.integer(0);
    if (count > 0 && recent.integer(1) > t - options_.code_resend_interval.count())
        return Outcome::refuse(429, TOO_SOON);
    if (count >= options_.codes_per_hour) return Outcome::refuse(429, TOO_MANY);
    Statement(db_, "INSERT INTO code_requests (email_key, purpose, requested_at) VALUES (?, ?, ?)")
        .bind_text(1, key)
        .bind_text(2, p)
        .bind(3, t)
        .step();
    Outcome out;
    if (deliver) {
        const std::string digits = std::to_string(randombytes_uniform(1000000));
        out.value = std::string(6 - digits.size(), '0') + digits;
        Statement(db_,
                  "INSERT OR REPLACE INTO codes (email_key, purpose, code_hash, expires_at, "
                  "tries_left) VALUES (?, ?, ?, ?, ?)")
            .bind_text(1, key)
            .bind_text(2, p)
            .bind(3, code_hash(key, purpose, out.value))
            .bind(4, t + options_.code_lifetime.count())
            .bind(5, static_cast<std::int64_t>(options_.code_tries))
            .step();
    }
    tx.commit();
    return out;
}

Outcome AccountStore::check_code(const std::string& key, Purpose purpose, const std::string& code) {
    const char* p = purpose == Purpose::reset ? "reset" : "register";
    // Wrong codes count against the address across all its codes: asking for new codes
    // must not buy an endless supply of guesses. Past the cap even a right code is refused.
    const std::int64_t t = now();
    Statement(db_, "DELETE FROM code_failures WHERE failed_at <= ?").bind(1, t - 86400).step();
    Statement failures(db_, "SELECT COUNT(*) FROM code_failures WHERE email_key = ?");
    failures.bind_text(1, key).step();
    if (failures.integer(0) >= options_.wrong_codes_per_day)
        return Outcome::refuse(400, CODES_EXHAUSTED);
    Statement row(db_,
                  "SELECT code_hash, expires_at, tries_left FROM codes "
                  "WHERE email_key = ? AND purpose = ?");
    row.bind_text(1, key).bind_text(2, p);
    if (!row.step() || row.integer(1) <= now() || row.integer(2) <= 0)
        return Outcome::refuse(400, NO_CODE);
    const std::string stored = row.text(0);
    const std::string given = code_hash(key, purpose, code);
    if (stored.size() == given.size() &&
        sodium_memcmp(stored.data(), given.data(), given.size()) == 0) {
        Statement(db_, "DELETE FROM codes WHERE email_key = ? AND purpose = ?")
            .bind_text(1, key)
            .bind_text(2, p)
            .step();
        return {};
    }
    Statement(db_, "INSERT INTO code_failures (email_key, failed_at) VALUES (?, ?)")
        .bind_text(1, key)
        .bind(2, t)
        .step();
    const std::int64_t left = row.integer(2) - 1;
    if (left <= 0) {
        Statement(db_, "DELETE FROM codes WHERE email_key = ? AND purpose = ?")
            .bind_text(1, key)
            .bind_text(2, p)
            .step();
        Outcome used = Outcome::refuse(400, TRIES_USED);
        used.wrong_code = true;
        return used;
    }
    Statement(db_, "UPDATE codes SET tries_left = ? WHERE email_key = ? AND purpose = ?")
        .bind(1, left)
        .bind_text(2, key)
        .bind_text(3, p)
        .step();
    Outcome wrong = Outcome::refuse(400, WRONG_CODE);
    wrong.wrong_code = true;
    return wrong;
}

Outcome AccountStore::start_registration(const std::string& email) {
    const auto address = normalise_email(email);
    if (!address) return Outcome::refuse(400, BAD_EMAIL);
    const std::string key = common::ascii_lower(*address);
    std::lock_guard lock(mutex_);
    // A known address is answered like a new one (its owner is told by mail instead), so
    // that nobody can find out who has an account here.
    Statement known(db_, "SELECT 1 FROM accounts WHERE email_key = ?");
    const bool has_account = known.bind_text(1, key).step();
    return issue_code(key, Purpose::registration, !has_account);
}

Outcome AccountStore::confirm_registration(const std::string& email, const std::string& code,
                                           const std::string& password) {
    const auto address = normalise_email(email);
    if (!address) return Outcome::refuse(400, BAD_EMAIL);
    if (utf8_length(password) < MIN_PASSWORD_LENGTH) return Outcome::refuse(400, SHORT_PASSWORD);
    const std::string key = common::ascii_lower(*address);
    // Hashing is slow on purpose; it runs before the lock so other requests are not held up.
    const std::string hash = hash_password(password);
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    // The code first: only who holds one learns that the address was taken meanwhile.
    Outcome checked = check_code(key, Purpose::registration, code);
    Statement known(db_, "SELECT 1 FROM accounts WHERE email_key = ?");
    if (checked.ok() && known.bind_text(1, key).step())
        checked = Outcome::refuse(400, ALREADY_REGISTERED);
    if (checked.ok()) {
        Statement(db_,
                  "INSERT INTO accounts (email, email_key, password_hash, created_at) "
                  "VALUES (?, ?, ?, ?)")
            .bind_text(1, *address)
            .bind_text(2, key)
            .bind_text(3, hash)
            .bind(4, now())
            .step();
    }
    tx.commit();  // a wrong try is counted too
    return checked;
}

Outcome AccountStore::start_reset(const std::string& email) {
    // Known, unknown and malformed addresses get the same answer, so nobody can find out
    // who has an account here.
    const auto address = normalise_email(email);
    if (!address) return {};  // nothing to remember about a string that is no address
    const std::string key = common::ascii_lower(*address);
    std::lock_guard lock(mutex_);
    Statement known(db_, "SELECT 1 FROM accounts WHERE email_key = ?");
    const bool has_account = known.bind_text(1, key).step();
    return issue_code(key, Purpose::reset, has_account);
}

Outcome AccountStore::confirm_reset(const std::string& email, const std::string& code,
                                    const std::string& password) {
    const auto address = normalise_email(email);
    if (!address) return Outcome::refuse(400, NO_CODE);
    if (utf8_length(password) < MIN_PASSWORD_LENGTH) return Outcome::refuse(400, SHORT_PASSWORD);
    const std::string key = common::ascii_lower(*address);
    const std::string hash = hash_password(password);
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Outcome checked = check_code(key, Purpose::reset, code);
    if (checked.ok()) {
        Statement update(db_, "UPDATE accounts SET password_hash = ? WHERE email_key = ?");
        update.bind_text(1, hash).bind_text(2, key).step();
        if (sqlite3_changes(db_) == 0) checked = Outcome::refuse(400, NO_CODE);
        // A new password signs out every copy of the program that used the old one.
        Statement(db_,
                  "DELETE FROM tokens WHERE account_id IN "
                  "(SELECT id FROM accounts WHERE email_key = ?)")
            .bind_text(1, key)
            .step();
    }
    tx.commit();
    return checked;
}

Outcome AccountStore::login(const std::string& email, const std::string& password) {
    const auto address = normalise_email(email);
    std::optional<std::int64_t> account;
    std::string stored = dummy_hash_;
    if (address) {
        std::lock_guard lock(mutex_);
        Statement row(db_, "SELECT id, password_hash FROM accounts WHERE email_key = ?");
        if (row.bind_text(1, common::ascii_lower(*address)).step()) {
            account = row.integer(0);
            stored = row.text(1);
        }
    }
    // An unknown address costs the same verification as a known one.
    const bool match = verify_password(stored, password);
    if (!account || !match) return Outcome::refuse(401, WRONG_CREDENTIALS);

    std::string raw(32, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string token(
        sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(token.data(), token.size(),
                      reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    token.resize(std::char_traits<char>::length(token.c_str()));

    std::lock_guard lock(mutex_);
    const std::int64_t t = now();
    Statement(db_, "DELETE FROM tokens WHERE expires_at <= ?").bind(1, t).step();
    Statement(db_, "INSERT INTO tokens (token_hash, account_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, hash_of(token))
        .bind(2, *account)
        .bind(3, t + options_.token_lifetime.count())
        .step();
    return {200, {}, token};
}

std::optional<std::int64_t> AccountStore::account_for_token(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    Statement row(db_, "SELECT account_id FROM tokens WHERE token_hash = ? AND expires_at > ?");
    if (row.bind(1, hash_of(token)).bind(2, now()).step()) return row.integer(0);
    return std::nullopt;
}

bool AccountStore::answers() {
    try {
        std::lock_guard lock(mutex_);
        Statement row(db_, "SELECT count(*) FROM accounts WHERE id = 0");
        return row.step();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kalvido::server
