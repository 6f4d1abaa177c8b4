// The log and status channels and the shared logger "kalvido" that feeds the log channel.
#pragma once

#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace kalvido::common {

// Unbounded first-in first-out queue: many producers, one consumer; put never blocks.
template <typename T>
class ChannelQueue {
public:
    void put(T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
    }
    // Takes everything queued so far, oldest first.
    std::vector<T> drain() {
        std::deque<T> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(items_);
        }
        return std::vector<T>(std::make_move_iterator(taken.begin()),
                              std::make_move_iterator(taken.end()));
    }
    bool empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

// State of the watcher run, as the status badge shows it.
enum class WatchStatus { Connecting, Online, AuthError, Offline, ConfigError, Stopped };

// "connecting", "online", "auth_error", "offline", "config_error" or "stopped".
const char* status_text(WatchStatus status);

ChannelQueue<std::string>& log_queue();
ChannelQueue<WatchStatus>& status_queue();

void set_status(WatchStatus status);

// The logger "kalvido": level info, one sink that puts "%H:%M:%S  message" on log_queue.
// Set up once per process; later calls return the same logger.
std::shared_ptr<spdlog::logger> setup_logging();
// The shared logger, set up on first use.
spdlog::logger& log();

// The clock that stamps log lines (tests fix it); nullptr restores the system clock.
void set_log_clock(std::function<std::time_t()> clock);

}  // namespace kalvido::common
