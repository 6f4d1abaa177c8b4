// Failure throttling: after a few failures under one key (an account and a client address,
// a client address) every further try waits for an exponentially growing pause. The counts
// live in the account database, so that every request sees the same numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "accounts/store_db.h"

namespace kalvido::server {

struct ThrottleRule {
    int free_failures = 5;                       // failures before the first wait
    std::chrono::seconds first_wait{1};          // doubled with every further failure
    std::chrono::seconds longest_wait{15 * 60};  // the doubling stops here
    std::chrono::seconds forget_after{60 * 60};  // a quiet key starts afresh
};

// The table of counts, used inside the account store's transactions.
class ThrottleTable {
public:
    explicit ThrottleTable(Connection& db) : db_(db) {}

    // Seconds until `key` may try again; 0 when it may now.
    long long wait(const std::string& key, std::int64_t now);
    // Counts one failure under `key` (and drops the counts of keys gone quiet). A try is counted
    // before its costly check, so that tries sent at once cannot all pass the wait; a try that
    // succeeds is taken back.
    void count(const std::string& key, const ThrottleRule& rule, std::int64_t now);
    void take_back(const std::string& key, const ThrottleRule& rule);
    void forget(const std::string& key);

private:
    Connection& db_;
    bool swept_ = false;
};

// "Попробуйте снова через 2 мин 8 с." for a wait in seconds.
std::string retry_text(long long seconds);

}  // namespace kalvido::server
