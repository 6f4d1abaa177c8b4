// Accounts, bearer tokens and sign-in of the service.
#include "accounts/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "accounts/account_texts.h"
#include "accounts/digest.h"
#include "common/paths.h"
#include "common/text.h"

namespace kalvido::server {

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

// The order matters. libsodium must start before any random bytes or hashing. The clock is filled
// in before any later call reads now(). The dummy hash comes last, after the hashing options are
// in place.
AccountStore::AccountStore(const std::string& database_url,
                           const std::filesystem::path& code_key_file, AccountOptions options)
    : options_(std::move(options)), hashing_(options_.hashing) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    db_ = open_database(database_url);
    migrate(code_key_file);
    // The page cap applies only to SQLite; a PostgreSQL store ignores max_database_pages.
    if (options_.max_database_pages > 0 && db_->engine() == Engine::sqlite)
        db_->exec("PRAGMA max_page_count = " + std::to_string(options_.max_database_pages));
    std::string random(16, '\0');
    randombytes_buf(random.data(), random.size());
    Outcome unused;
    dummy_hash_ = *hash_password(random, {}, unused);
}

// The code key sits beside the database with the extension replaced, so "data/k.db" uses
// "data/k.codekey".
AccountStore::AccountStore(const std::filesystem::path& database, AccountOptions options)
    : AccountStore("sqlite:" + common::path_to_utf8(database),
                   std::filesystem::path(database).replace_extension(".codekey"),
                   std::move(options)) {}

AccountStore::~AccountStore() = default;

// Whole seconds since the epoch from the configured clock, so replacing options_.clock moves time
// for every expiry compared in this file.
std::int64_t AccountStore::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch())
        .count();
}

// Looks up by email key, not by the address as typed; returns nothing when no row matches.
std::optional<AccountStore::Account> AccountStore::find_account(const std::string& key) {
    Statement row(*db_,
                  "SELECT id, password_hash, password_version FROM accounts WHERE email_key = ?");
    if (!row.bind_text(1, key).step()) return std::nullopt;
    return Account{row.integer(0), row.text(1), row.integer(2)};
}

// Only a client whose own share is waiting gets 429, which tells that client alone to slow down.
// Every other refusal is a 503 for the whole service, and its note tells a timeout from a full
// queue.
Outcome AccountStore::refuse_hashing(Admission admission) const {
    if (admission == Admission::client_busy)
        return Outcome::refuse(429, texts::CLIENT_BUSY, "hashing: client's share waiting");
    return Outcome::refuse(
        503, texts::HASHING_BUSY,
        admission == Admission::timed_out ? "hashing: waited too long" : "hashing: queue full");
}

// A queue slot is taken before the costly Argon2id work, which bounds how much hashing runs at
// once. On refusal, `refusal` is filled and nothing is returned; a libsodium memory failure throws
// instead.
std::optional<std::string> AccountStore::hash_password(const std::string& password,
                                                       const std::string& client,
                                                       Outcome& refusal) {
    const auto slot = hashing_.enter(client);
    if (!slot.admitted()) {
        refusal = refuse_hashing(slot.admission());
        return std::nullopt;
    }
    // Both limits switch together: libsodium's minimum cost when light hashing is set, the
    // interactive cost otherwise.
    const auto ops = options_.light_password_hashing ? crypto_pwhash_OPSLIMIT_MIN
                                                     : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const auto mem = options_.light_password_hashing ? crypto_pwhash_MEMLIMIT_MIN
                                                     : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return std::string(out);
}

// The token is 32 random bytes in URL-safe base64 without padding. Only its digest is stored, so a
// database row does not give back the token itself. Expired tokens of every account are purged on
// each issue.
std::string AccountStore::new_token(std::int64_t account, std::int64_t version) {
    std::string raw(32, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string token(
        sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(token.data(), token.size(),
                      reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The encoded-length macro counts the terminating zero, so the string is cut back to the
    // characters written: 44 becomes 43 for 32 bytes.
    token.resize(std::char_traits<char>::length(token.c_str()));
    const std::int64_t t = now();
    Statement(*db_, "DELETE FROM tokens WHERE expires_at <= ?").bind(1, t).step();
    Statement(*db_,
              "INSERT INTO tokens (token_hash, account_id, expires_at, password_version) "
              "VALUES (?, ?, ?, ?)")
        .bind(1, digest(token))
        .bind(2, account)
        .bind(3, t + options_.token_lifetime.count())
        .bind(4, version)
        .step();
    return token;
}

// Runs under the lock in one counts-only transaction. It finds the account, decides whether the
// client is known, and refuses while a relevant throttle still waits. Otherwise it counts the try
// and returns 200.
Outcome AccountStore::reserve_sign_in(SignInTry& attempt, const std::string& client,
                                      const std::string& device_token) {
    // The try is counted before the password is checked, so that tries sent at once
    // cannot all slip past the wait; a successful one is taken back.
    std::lock_guard lock(mutex_);
    Transaction tx(*db_, Durability::counts_only);
    attempt.account = find_account(attempt.key);
    if (attempt.account) {
        // A device token counts only while it is valid for this very account, and an empty one is
        // never looked up. Failing that, the client is known when it succeeded for this account
        // within one token lifetime.
        const auto holder = device_token.empty() ? std::nullopt : token_owner(device_token);
        Statement seen(*db_,
                       "SELECT 1 FROM known_clients WHERE account_id = ? AND client = ? "
                       "AND last_success > ?");
        attempt.known =
            holder == attempt.account->id || seen.bind(1, attempt.account->id)
                                                 .bind_text(2, client)
                                                 .bind(3, now() - options_.token_lifetime.count())
                                                 .step();
    }
    ThrottleTable throttle(*db_);
    const std::int64_t t = now();
    // The pair throttle applies to everyone. A stranger also waits out the longest of the client
    // and account waits: pair 0, client 30 and account 120 give 120 seconds.
    long long wait = throttle.wait(attempt.pair, t);
    // A client that signed in to this account before keeps its way in while strangers
    // (from its own address too) are held up.
    if (!attempt.known)
        wait = std::max(
            {wait, throttle.wait(attempt.by_client, t), throttle.wait(attempt.by_account, t)});
    // A refused try is not counted, because the counting comes only after this return.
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

// Undoes exactly what reserve_sign_in counted: the client and account counts only for strangers,
// and the pair count either forgotten entirely on success or reduced by one try otherwise.
void AccountStore::take_back_sign_in(const SignInTry& attempt, bool succeeded) {
    // A try that was refused a hashing slot, or succeeded, is taken back; success also
    // clears the account's record from this address. The caller holds the lock and runs
    // the transaction.
    ThrottleTable throttle(*db_);
    if (succeeded)
        throttle.forget(attempt.pair);
    else
        throttle.take_back(attempt.pair, options_.sign_in_by_pair);
    if (!attempt.known) {
        throttle.take_back(attempt.by_client, options_.sign_in_by_client);
        throttle.take_back(attempt.by_account, options_.sign_in_by_account);
    }
}

Outcome AccountStore::login(const std::string& email, const std::string& password,
                            const std::string& client, const std::string& device_token) {
    SignInTry attempt;
    // Even a malformed address gets a throttle key, prefixed "?" and cut to 256 characters, so
    // such tries are throttled too.
    attempt.key = email_key(email).value_or("?" + email.substr(0, 256));
    // A normalised key holds no newline, so the newline separates the key from the client in the
    // pair key.
    attempt.pair = "sign-in:" + attempt.key + "\n" + client;
    attempt.by_client = "sign-in-client:" + client;
    attempt.by_account = "sign-in-account:" + attempt.key;
    if (Outcome paused = reserve_sign_in(attempt, client, device_token); !paused.ok())
        return paused;
    const auto& account = attempt.account;
    bool match = false;
    {
        // Verifying also needs a slot. Without one, the reserved try is taken back in its own
        // transaction, since the password was never judged.
        const auto slot = hashing_.enter(client);
        if (!slot.admitted()) {
            std::lock_guard lock(mutex_);
            Transaction tx(*db_, Durability::counts_only);
            take_back_sign_in(attempt, false);
            tx.commit();
            return refuse_hashing(slot.admission());
        }
        // An unknown address costs the same verification as a known one.
        const std::string& stored = account ? account->hash : dummy_hash_;
        match = crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
    }
    // A missing account and a wrong password get the same 401. The counted try stays, which is
    // what lets the throttles grow.
    if (!account || !match) return Outcome::refuse(401, texts::WRONG_CREDENTIALS);
    std::lock_guard lock(mutex_);
    // A fully durable transaction, unlike counts_only: the throttle reset, the known-client row
    // and the new token commit together or not at all.
    Transaction tx(*db_);
    take_back_sign_in(attempt, true);
    // Known-client rows older than one token lifetime are purged on each success, the same window
    // reserve_sign_in accepts.
    Statement(*db_, "DELETE FROM known_clients WHERE last_success <= ?")
        .bind(1, now() - options_.token_lifetime.count())
        .step();
    Statement(*db_,
              "INSERT INTO known_clients (account_id, client, last_success) VALUES (?, ?, ?) "
              "ON CONFLICT (account_id, client) DO UPDATE SET last_success = excluded.last_success")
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

// This is the locking entry point; token_owner serves callers that already hold the lock, such as
// reserve_sign_in.
std::optional<std::int64_t> AccountStore::account_for_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    return token_owner(token);
}

// A token is valid only while unexpired and issued under the account's current password version. A
// password change therefore voids older tokens without deleting their rows.
std::optional<std::int64_t> AccountStore::token_owner(const std::string& token) {
    if (token.empty()) return std::nullopt;
    Statement row(*db_,
                  "SELECT t.account_id FROM tokens t JOIN accounts a ON a.id = t.account_id "
                  "WHERE t.token_hash = ? AND t.expires_at > ? "
                  "AND t.password_version = a.password_version");
    if (row.bind(1, digest(token)).bind(2, now()).step()) return row.integer(0);
    return std::nullopt;
}

// An expired token gives false here. Its row is left for new_token's purge.
bool AccountStore::logout(const std::string& token) {
    if (token.empty()) return false;
    std::lock_guard lock(mutex_);
    Statement gone(*db_, "DELETE FROM tokens WHERE token_hash = ? AND expires_at > ?");
    gone.bind(1, digest(token)).bind(2, now()).step();
    return gone.changes() > 0;
}

// count(*) always yields one row, so step() is true whenever the query runs at all. Any exception,
// including an unreachable database, becomes false.
bool AccountStore::answers() {
    try {
        std::lock_guard lock(mutex_);
        Statement row(*db_, "SELECT count(*) FROM accounts WHERE id = 0");
        return row.step();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kalvido::server
