// What the tray tells a person who is in another program: scans that went to "Не удалось"
// (grouped), a service unavailable for a minute, a table file busy for a minute.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/channels.h"

namespace kalvido::app {

struct Notification {
    std::string title;
    std::string text;
    bool warning = true;
};

class Notifier {
public:
    using Clock = std::chrono::steady_clock;
    // Failed scans arriving within this time of the first become one message.
    static constexpr std::chrono::seconds GROUP_WINDOW{3};
    // How long the service may be unavailable, or a table busy, before the user is told.
    static constexpr std::chrono::seconds PATIENCE{60};
    // A table counts as busy still this long after its last failed try.
    static constexpr std::chrono::seconds BUSY_SLACK{30};
    // Names listed in a grouped message; the rest are counted.
    static constexpr std::size_t LISTED_NAMES = 3;

    void add(const common::Notice& notice, Clock::time_point now);
    // The watcher's status now, and since when it has held.
    void watch_status(common::WatchStatus status, Clock::time_point since);
    // Messages due at `now`, each given once.
    std::vector<Notification> due(Clock::time_point now);

private:
    struct Failure {
        std::string name;
        std::string reason;
    };
    std::vector<Failure> failures_;
    Clock::time_point first_failure_;
    std::optional<Clock::time_point> offline_since_;
    bool offline_told_ = false;
    // A table file found busy: its first and latest failed try, and whether the user was told.
    struct BusySpell {
        Clock::time_point first;
        Clock::time_point last;
        bool told = false;
    };
    std::map<std::string, BusySpell> busy_;
    std::vector<Notification> ready_;
};

}  // namespace kalvido::app
