// Failure throttling per key with an exponentially growing wait.
#include "accounts/throttle.h"

#include <algorithm>

namespace kalvido::server {
namespace {

// Keys past this many are pruned of their quiet entries, so a flood of made-up addresses
// cannot grow the table without end.
constexpr std::size_t PRUNE_ABOVE = 10000;

}  // namespace

Throttle::Throttle(ThrottleRule rule, WallClock clock)
    : rule_(rule),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

long long Throttle::wait_seconds(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(it->second.next_try - clock_())
            .count();
    return left <= 0 ? 0 : (left + 999) / 1000;
}

void Throttle::record_failure(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (entries_.size() > PRUNE_ABOVE) prune(now);
    Entry& e = entries_[key];
    if (e.failures > 0 && now - e.last_failure > rule_.forget_after) e = Entry{};
    ++e.failures;
    e.last_failure = now;
    // The failure that reaches the free count starts the first wait.
    const int over = e.failures - rule_.free_failures + 1;
    if (over <= 0) return;
    auto wait = rule_.first_wait;
    for (int i = 1; i < over && wait < rule_.longest_wait; ++i) wait *= 2;
    e.next_try = now + std::min(wait, rule_.longest_wait);
}

void Throttle::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

void Throttle::prune(std::chrono::system_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();)
        it =
            now - it->second.last_failure > rule_.forget_after ? entries_.erase(it) : std::next(it);
}

std::string retry_text(long long seconds) {
    std::string when;
    if (seconds >= 60) when = std::to_string(seconds / 60) + " мин";
    if (seconds % 60 != 0 || seconds < 60)
        when += (when.empty() ? "" : " ") + std::to_string(std::max(1LL, seconds % 60)) + " с";
    return "Попробуйте снова через " + when + ".";
}

}  // namespace kalvido::server
