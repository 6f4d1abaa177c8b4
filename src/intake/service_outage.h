// A run's view of the service between failures that pass by themselves: when to try again,
// and one status change and one log line per outage, however many tries it takes.
#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace kalvido::folder_watch::detail {

// What a failure of a request means for the scan that was sent.
enum class Verdict {
    Wait,    // the service is away, overloaded or answers wrongly: the scan stays, tried later
    Reject,  // the service refused this scan itself (it cannot be read): "Не удалось"
    Other,   // not the service's failure at all
};
Verdict verdict_of(const std::exception& failure);

// "Нет связи с сервисом. …" and the like: the line that opens an outage, without any
// technical text (that goes to the log file at debug level).
std::string outage_line(const std::exception& failure);

// A failure as the log shows it: the service's own words or a plain description, never a
// library's text.
std::string public_text(const std::exception& failure);

// The service's own words for a refused scan, or a plain description of the refusal.
std::string rejection_text(const std::exception& failure);

class ServiceOutage {
public:
    using Clock = std::chrono::steady_clock;

    // The pause grows from `first_pause` by doubling up to `longest_pause` seconds.
    ServiceOutage(double first_pause, double longest_pause);

    bool active() const { return active_; }
    // True when a request may go out now: no outage, or its pause is over.
    bool may_try(Clock::time_point now = Clock::now()) const;
    // A request failed with a failure whose verdict is Wait. The first failure of an outage
    // posts "offline" and logs its line; every failure sets the next try, not before the
    // service's "Retry-After".
    void failed(const std::exception& failure, Clock::time_point now = Clock::now());
    // A request went through: an outage under way ends with "online" and its line.
    void succeeded();

private:
    double first_pause_;
    double longest_pause_;
    double pause_ = 0;
    bool active_ = false;
    Clock::time_point next_try_{};
};

}  // namespace kalvido::folder_watch::detail
