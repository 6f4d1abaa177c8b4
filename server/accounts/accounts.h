// Accounts, confirmation codes and bearer tokens of the service, kept in one SQLite file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace kalvido::server {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t MIN_PASSWORD_LENGTH = 6;

struct AccountOptions {
    std::chrono::seconds token_lifetime = std::chrono::hours(24 * 30);
    std::chrono::seconds code_lifetime = std::chrono::minutes(15);
    int code_tries = 5;
    std::chrono::seconds code_resend_interval = std::chrono::seconds(60);
    int codes_per_hour = 10;
    // Wrong codes an address may give in a day, across all its codes.
    int wrong_codes_per_day = 10;
    // Password hashes computed at once (each takes 64 MiB for a while); 0: one per core.
    int hashing_slots = 0;
    // Tests use libsodium's minimum Argon2id cost; a real service never should.
    bool light_password_hashing = false;
    WallClock clock;  // system clock when empty
};

// What an account operation ended with: 200 and its value (a code to deliver, a token),
// or an HTTP status with the message for the user.
struct Outcome {
    int status = 200;
    std::string detail;
    std::string value;
    bool wrong_code = false;  // refused for a code that was not the one sent

    bool ok() const { return status == 200; }
    static Outcome refuse(int status, std::string detail) {
        return {status, std::move(detail), {}};
    }
};

// The address with surrounding white space removed, or nothing when it is not an address.
std::optional<std::string> normalise_email(const std::string& email);
// The key an address is known by (normalised, ASCII letters lower-cased), or nothing.
std::optional<std::string> email_key(const std::string& email);

class AccountStore {
public:
    // Opens or creates the database; throws std::runtime_error when it cannot.
    AccountStore(const std::filesystem::path& database, AccountOptions options = {});
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // The code to send to the address; `value` is empty when the address already has an
    // account (its owner is told so by mail), otherwise the answers are alike.
    Outcome start_registration(const std::string& email);
    Outcome confirm_registration(const std::string& email, const std::string& code,
                                 const std::string& password);
    // 200 whether or not the address has an account; `value` holds a code only when it has.
    // A malformed address is answered alike and leaves nothing behind.
    Outcome start_reset(const std::string& email);
    // Sets the new password and revokes every token of the account.
    Outcome confirm_reset(const std::string& email, const std::string& code,
                          const std::string& password);
    // A new bearer token.
    Outcome login(const std::string& email, const std::string& password);
    // The account a token belongs to while it is valid.
    std::optional<std::int64_t> account_for_token(const std::string& token);
    // True when the database answers a query (for the health route); never throws.
    bool answers();

private:
    enum class Purpose { registration, reset };
    std::int64_t now() const;
    Outcome issue_code(const std::string& key, Purpose purpose, bool deliver);
    Outcome check_code(const std::string& key, Purpose purpose, const std::string& code);
    std::string code_hash(const std::string& key, Purpose purpose, const std::string& code) const;
    std::string hash_password(const std::string& password) const;
    bool verify_password(const std::string& hash, const std::string& password) const;
    // Blocks until fewer than `hashing_slots` hashes are being computed.
    class HashingSlot;

    AccountOptions options_;
    std::mutex mutex_;  // one connection, one statement at a time
    sqlite3* db_ = nullptr;
    std::string code_key_;    // keys the stored code hashes; kept in its own file
    std::string dummy_hash_;  // verified against for unknown addresses, to even out timing
    mutable std::mutex hashing_mutex_;
    mutable std::condition_variable hashing_done_;
    mutable int hashing_free_ = 1;
};

}  // namespace kalvido::server
