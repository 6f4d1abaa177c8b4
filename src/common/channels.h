// The log and status channels and the shared logger "kalvido" that feeds the log channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <filesystem>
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
// The status most recently set, and since when it has held (steady clock); Connecting at start.
struct StatusSince {
    WatchStatus status = WatchStatus::Connecting;
    std::chrono::steady_clock::time_point since;
};
StatusSince current_status();

// Events of a watcher run that a person away from the window should hear about.
struct Notice {
    enum class Kind {
        ScanFailed,  // a scan was moved to "Не удалось": subject is its name, detail the reason
        TableBusy,      // a table file could not be written: subject is its name
        TablesWritten,  // rows were written: whatever was busy is free again
    };
    Kind kind = Kind::ScanFailed;
    std::string subject;
    std::string detail;
};
ChannelQueue<Notice>& notice_queue();

// The logger "kalvido", level debug, with two sinks: one puts "%H:%M:%S  message" of every
// record of level info and above on log_queue; the other writes every record to the log file
// once enable_log_file has named one. Set up once per process; later calls return the same
// logger.
std::shared_ptr<spdlog::logger> setup_logging();

inline constexpr std::size_t LOG_FILE_MAX_BYTES = 1024 * 1024;
inline constexpr std::size_t LOG_FILE_COUNT = 5;  // the current file and four older ones

// Writes every record of the shared logger, debug included, also to `file` as one UTF-8
// line "YYYY-MM-DD HH:MM:SS  message" (line breaks inside a message become spaces); at
// `max_bytes` the file is renamed "<stem>.1<ext>" (the older ones shift up, beyond
// `files` in all the oldest is dropped) and a new one begun. Creates the folder. Replaces
// the file an earlier call named. Returns the reason when the file cannot be opened (the
// logger then has no file), empty text otherwise.
std::string enable_log_file(const std::filesystem::path& file,
                            std::size_t max_bytes = LOG_FILE_MAX_BYTES,
                            std::size_t files = LOG_FILE_COUNT);
// Stops writing the log file (and closes it).
void disable_log_file();
// The shared logger, set up on first use.
spdlog::logger& log();

// The clock that stamps log lines (tests fix it); nullptr restores the system clock.
void set_log_clock(std::function<std::time_t()> clock);

}  // namespace kalvido::common
