// Confirmation codes of the account store: issuing them within the mail caps, checking
// them before any password is hashed, and the registration and reset they confirm.
#include <sodium.h>

#include <algorithm>

#include "accounts/account_texts.h"
#include "accounts/accounts.h"
#include "accounts/store_db.h"
#include "common/text.h"

namespace kalvido::server {
namespace {

const char* purpose_name(bool reset) {
    return reset ? "reset" : "register";
}

std::size_t utf8_length(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::int64_t count_of(Statement&& statement) {
    statement.step();
    return statement.integer(0);
}

}  // namespace

std::string AccountStore::code_hash(const std::string& key, Purpose purpose,
                                    const std::string& code) const {
    std::string out(crypto_generichash_BYTES, '\0');
    const std::string data = key + '\n' + purpose_name(purpose == Purpose::reset) + '\n' + code;
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       reinterpret_cast<const unsigned char*>(code_key_.data()), code_key_.size());
    return out;
}

Outcome AccountStore::issue_code(const std::string& key, Purpose purpose, bool sends_code,
                                 bool sends_letter, const std::string& client,
                                 const MailLimits& mail) {
    const char* p = purpose_name(purpose == Purpose::reset);
    const std::int64_t t = now();
    // Requests per address are counted whether or not a letter goes out, so that the
    // answers for known and unknown addresses stay alike.
    Statement(*db_, "DELETE FROM code_requests WHERE requested_at <= ?").bind(1, t - 3600).step();
    Statement recent(*db_,
                     "SELECT COUNT(*), MAX(requested_at) FROM code_requests "
                     "WHERE email_key = ? AND purpose = ?");
    recent.bind_text(1, key).bind_text(2, p).step();
    const std::int64_t count = recent.integer(0);
    if (count > 0 && recent.integer(1) > t - options_.code_resend_interval.count())
        return Outcome::refuse(429, texts::TOO_SOON);
    if (count >= options_.codes_per_hour) return Outcome::refuse(429, texts::TOO_MANY);
    // The caps count letters sent; they are checked for every request, again so that the
    // answers stay alike, but only a letter spends them.
    Statement(*db_, "DELETE FROM mail_sent WHERE sent_at <= ?").bind(1, t - 3600).step();
    const auto by_client = count_of(std::move(
        Statement(*db_, "SELECT COUNT(*) FROM mail_sent WHERE client = ?").bind_text(1, client)));
    const auto in_all = count_of(Statement(*db_, "SELECT COUNT(*) FROM mail_sent"));
    if (by_client >= mail.per_client_per_hour || in_all >= mail.total_per_hour)
        return Outcome::refuse(429, texts::MAIL_CAP, "mail cap reached");
    Statement(*db_, "INSERT INTO code_requests (email_key, purpose, requested_at) VALUES (?, ?, ?)")
        .bind_text(1, key)
        .bind_text(2, p)
        .bind(3, t)
        .step();
    Statement(*db_, "DELETE FROM code_tries WHERE email_key = ? AND purpose = ?")
        .bind_text(1, key)
        .bind_text(2, p)
        .step();
    if (sends_letter)
        Statement(*db_, "INSERT INTO mail_sent (client, recipient, sent_at) VALUES (?, ?, ?)")
            .bind_text(1, client)
            .bind_text(2, key)
            .bind(3, t)
            .step();
    Outcome out;
    if (sends_code) {
        const std::string digits = std::to_string(randombytes_uniform(1000000));
        out.value = std::string(6 - digits.size(), '0') + digits;
        Statement(*db_,
                  "INSERT INTO codes (email_key, purpose, code_hash, expires_at, tries_left) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT (email_key, purpose) DO UPDATE SET "
                  "code_hash = excluded.code_hash, expires_at = excluded.expires_at, "
                  "tries_left = excluded.tries_left")
            .bind_text(1, key)
            .bind_text(2, p)
            .bind(3, code_hash(key, purpose, out.value))
            .bind(4, t + options_.code_lifetime.count())
            .bind(5, static_cast<std::int64_t>(options_.code_tries))
            .step();
    }
    return out;
}

Outcome AccountStore::check_code(const std::string& key, Purpose purpose, const std::string& code,
                                 const std::string& client) {
    const char* p = purpose_name(purpose == Purpose::reset);
    const std::int64_t t = now();
    ThrottleTable throttle(*db_);
    const std::string client_key = "codes:" + client;
    if (const long long wait = throttle.wait(client_key, t))
        return Outcome::refuse(400, texts::CODES_PAUSED + retry_text(wait), "codes paused");
    Statement(*db_, "DELETE FROM code_tries WHERE tried_at <= ?")
        .bind(1, t - options_.code_lifetime.count())
        .step();
    Statement row(*db_,
                  "SELECT code_hash, expires_at FROM codes WHERE email_key = ? AND purpose = ?");
    const bool pending = row.bind_text(1, key).bind_text(2, p).step() && row.integer(1) > t;
    Statement tries(*db_,
                    "SELECT wrong FROM code_tries WHERE email_key = ? AND purpose = ? "
                    "AND client = ?");
    const std::int64_t wrong =
        tries.bind_text(1, key).bind_text(2, p).bind_text(3, client).step() ? tries.integer(0) : 0;
    // Without a pending code the comparison runs against a decoy that matches nothing, so
    // that every refusal takes the same way and the same time.
    const std::string given = code_hash(key, purpose, code);
    std::string stored = pending ? row.text(0) : std::string(given.size(), '\0');
    if (stored.size() != given.size()) stored.assign(given.size(), '\0');
    const bool same = sodium_memcmp(stored.data(), given.data(), given.size()) == 0;
    if (pending && same && wrong < options_.code_tries) return {};
    // Wrong tries count per code and client address: another address's guesses never close
    // the code to the one who holds the letter.
    throttle.count(client_key, options_.codes_by_client, t);
    Statement(*db_,
              "INSERT INTO code_tries (email_key, purpose, client, wrong, tried_at) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT (email_key, purpose, client) DO UPDATE SET "
              "wrong = excluded.wrong, tried_at = excluded.tried_at")
        .bind_text(1, key)
        .bind_text(2, p)
        .bind_text(3, client)
        .bind(4, wrong + 1)
        .bind(5, t)
        .step();
    return Outcome::refuse(400, texts::CODE_REFUSED, "wrong code");
}

bool AccountStore::code_still_matches(const std::string& key, Purpose purpose,
                                      const std::string& code) {
    Statement row(*db_,
                  "SELECT code_hash FROM codes WHERE email_key = ? AND purpose = ? "
                  "AND expires_at > ?");
    if (!row.bind_text(1, key)
             .bind_text(2, purpose_name(purpose == Purpose::reset))
             .bind(3, now())
             .step())
        return false;
    const std::string stored = row.text(0);
    const std::string given = code_hash(key, purpose, code);
    return stored.size() == given.size() &&
           sodium_memcmp(stored.data(), given.data(), given.size()) == 0;
}

void AccountStore::spend_code(const std::string& key, Purpose purpose) {
    const char* p = purpose_name(purpose == Purpose::reset);
    Statement(*db_, "DELETE FROM codes WHERE email_key = ? AND purpose = ?")
        .bind_text(1, key)
        .bind_text(2, p)
        .step();
    Statement(*db_, "DELETE FROM code_tries WHERE email_key = ? AND purpose = ?")
        .bind_text(1, key)
        .bind_text(2, p)
        .step();
}

Outcome AccountStore::start_registration(const std::string& email, const std::string& client,
                                         const MailLimits& mail) {
    const auto key = email_key(email);
    if (!key) return Outcome::refuse(400, texts::BAD_EMAIL);
    std::lock_guard lock(mutex_);
    // Whether the address has an account is read in the transaction that issues the code,
    // so that no other node creates the account in between.
    Transaction tx(*db_, Durability::counts_only);
    // A known address is answered like a new one (its owner is told by mail instead), so
    // that nobody can find out who has an account here.
    const bool has_account = find_account(*key).has_value();
    Outcome out = issue_code(*key, Purpose::registration, !has_account, true, client, mail);
    if (out.ok()) tx.commit();  // a refused request spends nothing
    return out;
}

Outcome AccountStore::start_reset(const std::string& email, const std::string& client,
                                  const MailLimits& mail) {
    // Known, unknown and malformed addresses get the same answer, so nobody can find out
    // who has an account here.
    const auto key = email_key(email);
    if (!key) return {};  // nothing to remember about a string that is no address
    std::lock_guard lock(mutex_);
    Transaction tx(*db_, Durability::counts_only);
    const bool has_account = find_account(*key).has_value();
    Outcome out = issue_code(*key, Purpose::reset, has_account, has_account, client, mail);
    if (out.ok()) tx.commit();  // a refused request spends nothing
    return out;
}

Outcome AccountStore::confirm(const std::string& email, const std::string& code,
                              const std::string& password, const std::string& client,
                              Purpose purpose, ConfirmStep apply) {
    const auto address = normalise_email(email);
    if (!address)
        return Outcome::refuse(
            400, purpose == Purpose::registration ? texts::BAD_EMAIL : texts::CODE_REFUSED);
    if (utf8_length(password) < MIN_PASSWORD_LENGTH)
        return Outcome::refuse(400, texts::SHORT_PASSWORD);
    const std::string key = common::ascii_lower(*address);
    {
        // The code first, and its failure counted: only then is hashing worth its cost.
        std::lock_guard lock(mutex_);
        Transaction tx(*db_, Durability::counts_only);
        Outcome checked = check_code(key, purpose, code, client);
        tx.commit();
        if (!checked.ok()) return checked;
    }
    Outcome refusal;
    const auto hash = hash_password(password, client, refusal);
    if (!hash) return refusal;  // the code stays valid for another try
    std::lock_guard lock(mutex_);
    Transaction tx(*db_);
    // Spent or replaced while the password was hashed.
    if (!code_still_matches(key, purpose, code))
        return Outcome::refuse(400, texts::CODE_REFUSED, "code spent meanwhile");
    Outcome out = (this->*apply)(key, *address, *hash);
    if (out.ok()) spend_code(key, purpose);
    tx.commit();
    return out;
}

Outcome AccountStore::create_account(const std::string& key, const std::string& address,
                                     const std::string& hash) {
    // Only who holds a code learns that the address was taken meanwhile.
    if (find_account(key)) return Outcome::refuse(400, texts::ALREADY_REGISTERED);
    Statement(*db_,
              "INSERT INTO accounts (email, email_key, password_hash, created_at, "
              "password_version) VALUES (?, ?, ?, ?, 1)")
        .bind_text(1, address)
        .bind_text(2, key)
        .bind_text(3, hash)
        .bind(4, now())
        .step();
    return {};
}

Outcome AccountStore::replace_password(const std::string& key, const std::string&,
                                       const std::string& hash) {
    const auto account = find_account(key);
    if (!account) return Outcome::refuse(400, texts::CODE_REFUSED);
    // A new version voids every token issued before, including one whose sign-in is
    // still running; the known devices go too, as they may be the intruder's.
    Statement(*db_,
              "UPDATE accounts SET password_hash = ?, password_version = password_version + 1 "
              "WHERE id = ?")
        .bind_text(1, hash)
        .bind(2, account->id)
        .step();
    Statement(*db_, "DELETE FROM tokens WHERE account_id = ?").bind(1, account->id).step();
    Statement(*db_, "DELETE FROM known_clients WHERE account_id = ?").bind(1, account->id).step();
    return {};
}

Outcome AccountStore::confirm_registration(const std::string& email, const std::string& code,
                                           const std::string& password, const std::string& client) {
    return confirm(email, code, password, client, Purpose::registration,
                   &AccountStore::create_account);
}

Outcome AccountStore::confirm_reset(const std::string& email, const std::string& code,
                                    const std::string& password, const std::string& client) {
    return confirm(email, code, password, client, Purpose::reset, &AccountStore::replace_password);
}

}  // namespace kalvido::server
