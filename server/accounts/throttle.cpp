// Failure throttling per key with an exponentially growing wait, counted in the database.
#include "accounts/throttle.h"

#include <algorithm>

namespace kalvido::server {
namespace {

// The pause that `failures` failures earn; 0 while they are within the free ones.
std::int64_t pause_after(int failures, const ThrottleRule& rule) {
    const int over = failures - rule.free_failures + 1;
    if (over <= 0) return 0;
    auto wait = rule.first_wait;
    for (int i = 1; i < over && wait < rule.longest_wait; ++i) wait *= 2;
    return std::min(wait, rule.longest_wait).count();
}

}  // namespace

long long ThrottleTable::wait(const std::string& key, std::int64_t now) {
    Statement row(db_, "SELECT next_try FROM throttle WHERE key = ? AND forget_at > ?");
    if (!row.bind_text(1, key).bind(2, now).step()) return 0;
    return std::max<std::int64_t>(0, row.integer(0) - now);
}

void ThrottleTable::count(const std::string& key, const ThrottleRule& rule, std::int64_t now) {
    // Quiet keys go, so a flood of made-up names cannot grow the table without end (once
    // per transaction is enough).
    if (!swept_) Statement(db_, "DELETE FROM throttle WHERE forget_at <= ?").bind(1, now).step();
    swept_ = true;
    Statement row(db_, "SELECT failures FROM throttle WHERE key = ?");
    const int failures = (row.bind_text(1, key).step() ? static_cast<int>(row.integer(0)) : 0) + 1;
    Statement(db_,
              "INSERT INTO throttle (key, failures, last_failure, next_try, forget_at) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT (key) DO UPDATE SET "
              "failures = excluded.failures, last_failure = excluded.last_failure, "
              "next_try = excluded.next_try, forget_at = excluded.forget_at")
        .bind_text(1, key)
        .bind(2, std::int64_t{failures})
        .bind(3, now)
        .bind(4, now + pause_after(failures, rule))
        .bind(5, now + rule.forget_after.count())
        .step();
}

void ThrottleTable::take_back(const std::string& key, const ThrottleRule& rule) {
    Statement row(db_, "SELECT failures, last_failure FROM throttle WHERE key = ?");
    if (!row.bind_text(1, key).step()) return;
    const int failures = static_cast<int>(row.integer(0)) - 1;
    if (failures <= 0) return forget(key);
    Statement(db_, "UPDATE throttle SET failures = ?, next_try = ? WHERE key = ?")
        .bind(1, std::int64_t{failures})
        .bind(2, row.integer(1) + pause_after(failures, rule))
        .bind_text(3, key)
        .step();
}

void ThrottleTable::forget(const std::string& key) {
    Statement(db_, "DELETE FROM throttle WHERE key = ?").bind_text(1, key).step();
}

std::string retry_text(long long seconds) {
    std::string when;
    if (seconds >= 60) when = std::to_string(seconds / 60) + " мин";
    if (seconds % 60 != 0 || seconds < 60)
        when += (when.empty() ? "" : " ") + std::to_string(std::max(1LL, seconds % 60)) + " с";
    return "Попробуйте снова через " + when + ".";
}

}  // namespace kalvido::server
