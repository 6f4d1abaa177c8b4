// Accounts, confirmation codes, bearer tokens, sign-in throttles, mail caps and the letters
// waiting to be sent: everything the service's nodes share, kept in one SQLite file or in a
// PostgreSQL database that any number of nodes use at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/hashing_queue.h"
#include "accounts/mailer.h"
#include "accounts/store_db.h"
#include "accounts/throttle.h"

namespace kalvido::server {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t MIN_PASSWORD_LENGTH = 6;

struct MailLimits {
    int per_client_per_hour = 20;  // letters sent at the request of one client address
    int total_per_hour = 200;      // letters of the whole service
};

struct AccountOptions {
    std::chrono::seconds token_lifetime = std::chrono::hours(24 * 30);
    std::chrono::seconds code_lifetime = std::chrono::minutes(15);
    // Wrong codes one client address may give for one code; then that code is closed to it.
    int code_tries = 5;
    std::chrono::seconds code_resend_interval = std::chrono::seconds(60);
    int codes_per_hour = 10;
    // Wrong passwords for one account from one client address.
    ThrottleRule sign_in_by_pair{5, std::chrono::seconds(1), std::chrono::minutes(15),
                                 std::chrono::hours(1)};
    // Wrong passwords from one client address, for accounts it never signed in to.
    ThrottleRule sign_in_by_client{20, std::chrono::seconds(1), std::chrono::minutes(15),
                                   std::chrono::hours(1)};
    // Wrong passwords for one account from addresses that never signed in to it.
    ThrottleRule sign_in_by_account{20, std::chrono::seconds(1), std::chrono::minutes(15),
                                    std::chrono::hours(1)};
    // Wrong codes (and codes for addresses with none pending) from one client address.
    ThrottleRule codes_by_client{20, std::chrono::seconds(10), std::chrono::hours(1),
                                 std::chrono::hours(24)};
    HashingLimits hashing;
    // Tests use libsodium's minimum Argon2id cost; a real service never should.
    bool light_password_hashing = false;
    // SQLite database pages at most (0: no limit); lets tests run out of room on purpose.
    std::int64_t max_database_pages = 0;
    WallClock clock;  // system clock when empty
};

// What an account operation ended with: 200 and its value (a code to deliver, a token),
// or an HTTP status with the message for the user.
struct Outcome {
    int status = 200;
    std::string detail;
    std::string value;
    std::string note;  // for the request's log line; never a secret

    bool ok() const { return status == 200; }
    static Outcome refuse(int status, std::string detail, std::string note = {}) {
        return {status, std::move(detail), {}, std::move(note)};
    }
};

// The address with surrounding white space removed, or nothing when it is not an address.
std::optional<std::string> normalise_email(const std::string& email);
// The key an address is known by (normalised, ASCII letters lower-cased), or nothing.
std::optional<std::string> email_key(const std::string& email);

// Every call may throw StorageError when the database cannot be read or written.
class AccountStore {
public:
    // Opens the database at `database_url` ("sqlite:PATH" or "postgresql://...") and brings
    // its schema up to date; of several nodes starting at once one does that while the
    // others wait. `code_key_file` holds the secret that keys the stored code hashes and
    // seals the waiting letters: made when missing, it must be the same on every node of a
    // shared store. Throws std::runtime_error (StorageError, std::invalid_argument) when
    // the store cannot be used.
    AccountStore(const std::string& database_url, const std::filesystem::path& code_key_file,
                 AccountOptions options = {});
    // The SQLite file `database`, its code key beside it (".codekey").
    explicit AccountStore(const std::filesystem::path& database, AccountOptions options = {});
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // The code to send to the address; `value` is empty when the address already has an
    // account (its owner is told so by mail), otherwise the answers are alike. 429 when
    // the address was sent a code too recently or `client` or the service used up its
    // letters; a refused request spends nothing.
    Outcome start_registration(const std::string& email, const std::string& client,
                               const MailLimits& mail);
    // The code is checked (and a wrong one counted) before the password is hashed. A wrong
    // code, an expired one and none at all are answered alike.
    Outcome confirm_registration(const std::string& email, const std::string& code,
                                 const std::string& password, const std::string& client);
    // 200 whether or not the address has an account; `value` holds a code only when it has,
    // and only then is a letter counted. A malformed address leaves nothing behind.
    Outcome start_reset(const std::string& email, const std::string& client,
                        const MailLimits& mail);
    // Sets the new password, which ends every session of the account, raced or not.
    Outcome confirm_reset(const std::string& email, const std::string& code,
                          const std::string& password, const std::string& client);
    // A new bearer token, or 401, or 429 while the try must wait. `device_token`, a token of
    // this account the client still holds, lets it in past the throttles that strangers meet.
    Outcome login(const std::string& email, const std::string& password, const std::string& client,
                  const std::string& device_token = {});
    // The account a token belongs to while it is valid and its password unchanged.
    std::optional<std::int64_t> account_for_token(const std::string& token);
    // Ends the session of `token`; false when it was not valid.
    bool logout(const std::string& token);
    // True when the database answers a query (for the health route); never throws.
    bool answers();

    // The letter queue that every node shares. A letter is kept (sealed, as it carries a
    // code) until a node has sent it.
    void queue_letter(const MailMessage& message);
    struct Letter {
        std::int64_t id = 0;
        MailMessage message;
    };
    // The oldest letter nobody holds, now held by the caller for `lease` (a node that dies
    // while sending lets it go to another after that); nothing when none waits. Two
    // callers never get the same letter while the lease runs.
    std::optional<Letter> claim_letter(std::chrono::seconds lease);
    // Removes a claimed letter once it was handed to the mail server (or failed for good).
    void letter_done(std::int64_t id);
    // Letters not yet done, held or not.
    std::int64_t letters_waiting();
    // The schema version this program writes (and the one it finds after opening).
    static int schema_version();

private:
    enum class Purpose { registration, reset };
    struct Account {
        std::int64_t id = 0;
        std::string hash;
        std::int64_t version = 0;
    };
    std::int64_t now() const;
    void migrate(const std::filesystem::path& code_key_file);
    void migrate_step(int version);
    void check_code_key(const std::filesystem::path& file);
    // One sign-in try: its throttle keys, the account, whether the client is known to it.
    struct SignInTry {
        std::string key, pair, by_client, by_account;
        std::optional<Account> account;
        bool known = false;
    };
    Outcome reserve_sign_in(SignInTry& attempt, const std::string& client,
                            const std::string& device_token);
    void take_back_sign_in(const SignInTry& attempt, bool succeeded);
    std::optional<Account> find_account(const std::string& key);
    // account_for_token while the caller holds the lock.
    std::optional<std::int64_t> token_owner(const std::string& token);
    // Within the caller's transaction, committed only when the answer is 200.
    Outcome issue_code(const std::string& key, Purpose purpose, bool sends_code, bool sends_letter,
                       const std::string& client, const MailLimits& mail);
    Outcome check_code(const std::string& key, Purpose purpose, const std::string& code,
                       const std::string& client);
    bool code_still_matches(const std::string& key, Purpose purpose, const std::string& code);
    void spend_code(const std::string& key, Purpose purpose);
    std::string code_hash(const std::string& key, Purpose purpose, const std::string& code) const;
    Outcome refuse_hashing(Admission admission) const;
    // Hashes `password` in a slot of the hashing queue; nothing when none was given.
    std::optional<std::string> hash_password(const std::string& password, const std::string& client,
                                             Outcome& refusal);
    std::string new_token(std::int64_t account, std::int64_t version);
    using ConfirmStep = Outcome (AccountStore::*)(const std::string& key,
                                                  const std::string& address,
                                                  const std::string& hash);
    Outcome confirm(const std::string& email, const std::string& code, const std::string& password,
                    const std::string& client, Purpose purpose, ConfirmStep apply);
    Outcome create_account(const std::string& key, const std::string& address,
                           const std::string& hash);
    Outcome replace_password(const std::string& key, const std::string& address,
                             const std::string& hash);

    AccountOptions options_;
    std::mutex mutex_;  // one connection, one statement at a time
    std::unique_ptr<Connection> db_;
    std::string code_key_;    // keys the stored code hashes; kept in its own file
    std::string letter_key_;  // seals the waiting letters; made from the code key
    std::string dummy_hash_;  // verified against for unknown addresses, to even out timing
    HashingQueue hashing_;
};

}  // namespace kalvido::server
