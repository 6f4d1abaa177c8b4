// Failure throttling: after a few failures under one key (an account, a client address)
// every further try waits for an exponentially growing pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "accounts/accounts.h"

namespace kalvido::server {

struct ThrottleRule {
    int free_failures = 5;                       // failures before the first wait
    std::chrono::seconds first_wait{1};          // doubled with every further failure
    std::chrono::seconds longest_wait{15 * 60};  // the doubling stops here
    std::chrono::seconds forget_after{60 * 60};  // a quiet key starts afresh
};

class Throttle {
public:
    Throttle(ThrottleRule rule, WallClock clock);

    // Seconds until `key` may try again; 0 when it may now.
    long long wait_seconds(const std::string& key);
    void record_failure(const std::string& key);
    void forget(const std::string& key);

private:
    struct Entry {
        int failures = 0;
        std::chrono::system_clock::time_point last_failure;
        std::chrono::system_clock::time_point next_try;
    };
    void prune(std::chrono::system_clock::time_point now);

    ThrottleRule rule_;
    WallClock clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// "Попробуйте снова через 2 мин 8 с." for a wait in seconds.
std::string retry_text(long long seconds);

}  // namespace kalvido::server
