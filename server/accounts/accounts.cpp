// Accounts, bearer tokens and sign-in of the service, kept in one SQLite file.
#include "accounts/accounts.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "accounts/account_texts.h"
#include "accounts/private_files.h"
#include "accounts/sqlite_db.h"
#include "common/paths.h"
#include "common/text.h"

namespace kalvido::server {
namespace {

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
CREATE TABLE IF NOT EXISTS code_tries (
    email_key TEXT NOT NULL,
    purpose TEXT NOT NULL,
    client TEXT NOT NULL,
    wrong INTEGER NOT NULL,
    tried_at INTEGER NOT NULL,
    PRIMARY KEY (email_key, purpose, client)
);
CREATE INDEX IF NOT EXISTS code_tries_by_age ON code_tries (tried_at);
CREATE TABLE IF NOT EXISTS mail_sent (
    client TEXT NOT NULL,
    recipient TEXT NOT NULL,
    sent_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS mail_sent_by_age ON mail_sent (sent_at);
CREATE INDEX IF NOT EXISTS mail_sent_by_client ON mail_sent (client);
CREATE TABLE IF NOT EXISTS tokens (
    token_hash BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_by_account ON tokens (account_id);
CREATE TABLE IF NOT EXISTS known_clients (
    account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
    client TEXT NOT NULL,
    last_success INTEGER NOT NULL,
    PRIMARY KEY (account_id, client)
);
)sql";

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

bool has_column(sqlite3* db, const char* table, const char* column) {
    Statement row(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
    row.bind_text(1, table).bind_text(2, column).step();
    return row.integer(0) > 0;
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
    : options_(std::move(options)), hashing_(options_.hashing) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    open(database);
    std::string random(16, '\0');
    randombytes_buf(random.data(), random.size());
    Outcome unused;
    dummy_hash_ = *hash_password(random, {}, unused);
}

AccountStore::~AccountStore() {
    sqlite3_close(db_);
}

void AccountStore::open(const std::filesystem::path& database) {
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
        migrate();
        if (options_.max_database_pages > 0)
            exec(
                db_,
                ("PRAGMA max_page_count = " + std::to_string(options_.max_database_pages)).c_str());
        code_key_ = load_code_key(std::filesystem::path(database).replace_extension(".codekey"));
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

void AccountStore::migrate() {
    exec(db_, SCHEMA);
    exec(db_, ThrottleTable::schema());
    // Every token carries the password version it was issued under: a new password ends
    // every older session, even one whose sign-in raced the change. Databases made before
    // that start all accounts and tokens at version 1.
    if (!has_column(db_, "accounts", "password_version"))
        exec(db_, "ALTER TABLE accounts ADD COLUMN password_version INTEGER NOT NULL DEFAULT 1");
    if (!has_column(db_, "tokens", "password_version"))
        exec(db_, "ALTER TABLE tokens ADD COLUMN password_version INTEGER NOT NULL DEFAULT 1");
}

std::int64_t AccountStore::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
        .count();
}

std::optional<AccountStore::Account> AccountStore::find_account(const std::string& key) {
    Statement row(db_,
                  "SELECT id, password_hash, password_version FROM accounts WHERE email_key = ?");
    if (!row.bind_text(1, key).step()) return std::nullopt;
    return Account{row.integer(0), row.text(1), row.integer(2)};
}

Outcome AccountStore::refuse_hashing(Admission admission) const {
    if (admission == Admission::client_busy)
        return Outcome::refuse(429, texts::CLIENT_BUSY, "hashing: client's share waiting");
    return Outcome::refuse(
        503, texts::HASHING_BUSY,
        admission == Admission::timed_out ? "hashing: waited too long" : "hashing: queue full");
}

std::optional<std::string> AccountStore::hash_password(const std::string& password,
                                                       const std::string& client,
                                                       Outcome& refusal) {
    const auto slot = hashing_.enter(client);
    if (!slot.admitted()) {
        refusal = refuse_hashing(slot.admission());
        return std::nullopt;
    }
    const auto ops = options_.light_password_hashing ? crypto_pwhash_OPSLIMIT_MIN
                                                     : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const auto mem = options_.light_password_hashing ? crypto_pwhash_MEMLIMIT_MIN
                                                     : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return std::string(out);
}

std::string AccountStore::new_token(std::int64_t account, std::int64_t version) {
    std::string raw(32, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string token(
        sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(token.data(), token.size(),
                      reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    token.resize(std::char_traits<char>::length(token.c_str()));
    const std::int64_t t = now();
    Statement(db_, "DELETE FROM tokens WHERE expires_at <= ?").bind(1, t).step();
    Statement(db_,
              "INSERT INTO tokens (token_hash, account_id, expires_at, password_version) "
              "VALUES (?, ?, ?, ?)")
        .bind(1, hash_of(token))
        .bind(2, account)
        .bind(3, t + options_.token_lifetime.count())
        .bind(4, version)
        .step();
    return token;
}

Outcome AccountStore::reserve_sign_in(SignInTry& attempt, const std::string& client,
                                      const std::string& device_token) {
    // The try is counted before the password is checked, so that tries sent at once
    // cannot all slip past the wait; a successful one is taken back.
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    attempt.account = find_account(attempt.key);
    if (attempt.account) {
        const auto holder = device_token.empty() ? std::nullopt : token_owner(device_token);
        Statement seen(db_,
                       "SELECT 1 FROM known_clients WHERE account_id = ? AND client = ? "
                       "AND last_success > ?");
        attempt.known =
            holder == attempt.account->id || seen.bind(1, attempt.account->id)
                                                 .bind_text(2, client)
                                                 .bind(3, now() - options_.token_lifetime.count())
                                                 .step();
    }
    ThrottleTable throttle(db_);
    const std::int64_t t = now();
    long long wait = throttle.wait(attempt.pair, t);
    // A client that signed in to this account before keeps its way in while strangers
    // (from its own address too) are held up.
    if (!attempt.known)
        wait = std::max(
            {wait, throttle.wait(attempt.by_client, t), throttle.wait(attempt.by_account, t)});
    if (wait > 0)
        return Outcome::refuse(429, texts::SIGN_IN_PAUSED + retry_text(wait), "sign-in paused");
    throttle.count(attempt.pair, options_.sign_in_by_pair, t);
    if (!attempt.known) {
        throttle.count(attempt.by_client, options_.sign_in_by_client, t);
        throttle.count(attempt.by_account, options_.sign_in_by_account, t);
    }
    tx.commit();
    return {};
}

void AccountStore::take_back_sign_in(const SignInTry& attempt, bool succeeded) {
    // A try that was refused a hashing slot, or succeeded, is taken back; success also
    // clears the account's record from this address.
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    ThrottleTable throttle(db_);
    if (succeeded)
        throttle.forget(attempt.pair);
    else
        throttle.take_back(attempt.pair, options_.sign_in_by_pair);
    if (!attempt.known) {
        throttle.take_back(attempt.by_client, options_.sign_in_by_client);
        throttle.take_back(attempt.by_account, options_.sign_in_by_account);
    }
    tx.commit();
}

Outcome AccountStore::login(const std::string& email, const std::string& password,
                            const std::string& client, const std::string& device_token) {
    SignInTry attempt;
    attempt.key = email_key(email).value_or("?" + email.substr(0, 256));
    attempt.pair = "sign-in:" + attempt.key + "\n" + client;
    attempt.by_client = "sign-in-client:" + client;
    attempt.by_account = "sign-in-account:" + attempt.key;
    if (Outcome paused = reserve_sign_in(attempt, client, device_token); !paused.ok())
        return paused;
    const auto& account = attempt.account;
    bool match = false;
    {
        const auto slot = hashing_.enter(client);
        if (!slot.admitted()) {
            take_back_sign_in(attempt, false);
            return refuse_hashing(slot.admission());
        }
        // An unknown address costs the same verification as a known one.
        const std::string& stored = account ? account->hash : dummy_hash_;
        match = crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
    }
    if (!account || !match) return Outcome::refuse(401, texts::WRONG_CREDENTIALS);
    take_back_sign_in(attempt, true);
    std::lock_guard lock(mutex_);
    Transaction tx(db_);
    Statement(db_, "DELETE FROM known_clients WHERE last_success <= ?")
        .bind(1, now() - options_.token_lifetime.count())
        .step();
    Statement(db_,
              "INSERT OR REPLACE INTO known_clients (account_id, client, last_success) "
              "VALUES (?, ?, ?)")
        .bind(1, account->id)
        .bind_text(2, client)
        .bind(3, now())
        .step();
    // Issued under the version that was checked: a password changed meanwhile makes it void.
    Outcome out;
    out.value = new_token(account->id, account->version);
    tx.commit();
    return out;
}

std::optional<std::int64_t> AccountStore::account_for_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    return token_owner(token);
}

std::optional<std::int64_t> AccountStore::token_owner(const std::string& token) {
    if (token.empty()) return std::nullopt;
    Statement row(db_,
                  "SELECT t.account_id FROM tokens t JOIN accounts a ON a.id = t.account_id "
                  "WHERE t.token_hash = ? AND t.expires_at > ? "
                  "AND t.password_version = a.password_version");
    if (row.bind(1, hash_of(token)).bind(2, now()).step()) return row.integer(0);
    return std::nullopt;
}

bool AccountStore::logout(const std::string& token) {
    if (token.empty()) return false;
    std::lock_guard lock(mutex_);
    Statement(db_, "DELETE FROM tokens WHERE token_hash = ? AND expires_at > ?")
        .bind(1, hash_of(token))
        .bind(2, now())
        .step();
    return sqlite3_changes(db_) > 0;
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
