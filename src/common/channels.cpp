// Log and status channels, and the sink that turns log records into channel lines.
#include "common/channels.h"

#include "common/time_text.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace kalvido::common {
namespace {

std::mutex clock_mutex;
std::function<std::time_t()> log_clock;

// The time a record was made, unless a test has fixed the clock.
std::time_t record_time(const spdlog::details::log_msg& message) {
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        if (log_clock) return log_clock();
    }
    return spdlog::log_clock::to_time_t(message.time);
}

// Formats each record on the thread that logs it and puts the line on log_queue.
class QueueLogHandler final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        std::string line = time_text(record_time(message), "%H:%M:%S", Zone::Local);
        line += "  ";
        line.append(message.payload.data(), message.payload.size());
        log_queue().put(std::move(line));
    }
    void flush_() override {}
};

// One record, one line: the file sink gets the message with its line breaks made spaces.
class OneLineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit OneLineSink(std::shared_ptr<spdlog::sinks::sink> target)
        : target_(std::move(target)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        const spdlog::string_view_t payload = message.payload;
        if (std::find_if(payload.begin(), payload.end(),
                         [](char c) { return c == '\n' || c == '\r'; }) == payload.end()) {
            target_->log(message);
            return;
        }
        std::string flat(payload.data(), payload.size());
        for (char& c : flat) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        spdlog::details::log_msg copy = message;
        copy.payload = spdlog::string_view_t(flat.data(), flat.size());
        target_->log(copy);
    }
    void flush_() override { target_->flush(); }

private:
    std::shared_ptr<spdlog::sinks::sink> target_;
};

// The sinks of the log file: empty until enable_log_file; safe to change while others log.
// Deliberately leaked, as the logger is.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& file_sinks() {
    static auto* sinks = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(
        std::make_shared<spdlog::sinks::dist_sink_mt>());
    return *sinks;
}

std::mutex status_mutex;
StatusSince& last_status() {
    static auto* status =
        new StatusSince{WatchStatus::Connecting, std::chrono::steady_clock::now()};
    return *status;
}

}  // namespace

ChannelQueue<std::string>& log_queue() {
    static auto* queue = new ChannelQueue<std::string>();  // outlives every thread at exit
    return *queue;
}

const char* status_text(WatchStatus status) {
    switch (status) {
        case WatchStatus::Connecting:
            return "connecting";
        case WatchStatus::Online:
            return "online";
        case WatchStatus::AuthError:
            return "auth_error";
        case WatchStatus::Offline:
            return "offline";
        case WatchStatus::ConfigError:
            return "config_error";
        case WatchStatus::Stopped:
            return "stopped";
    }
    return "connecting";
}

ChannelQueue<WatchStatus>& status_queue() {
    static auto* queue = new ChannelQueue<WatchStatus>();
    return *queue;
}

void set_status(WatchStatus status) {
    {
        std::lock_guard<std::mutex> lock(status_mutex);
        StatusSince& last = last_status();
        if (last.status != status) last = {status, std::chrono::steady_clock::now()};
    }
    status_queue().put(status);
}

StatusSince current_status() {
    std::lock_guard<std::mutex> lock(status_mutex);
    return last_status();
}

ChannelQueue<Notice>& notice_queue() {
    static auto* queue = new ChannelQueue<Notice>();
    return *queue;
}

std::shared_ptr<spdlog::logger> setup_logging() {
    static std::once_flag once;
    static std::shared_ptr<spdlog::logger>* logger = nullptr;
    std::call_once(once, [] {
        auto on_screen = std::make_shared<QueueLogHandler>();
        on_screen->set_level(spdlog::level::info);
        const spdlog::sinks_init_list sinks = {on_screen, file_sinks()};
        auto made = std::make_shared<spdlog::logger>("kalvido", sinks);
        // Technical detail goes to the file alone, at debug level.
        made->set_level(spdlog::level::debug);
        made->flush_on(spdlog::level::debug);
        // Deliberately leaked: worker threads may still log while the program exits.
        logger = new std::shared_ptr<spdlog::logger>(made);
    });
    return *logger;
}

spdlog::logger& log() {
    static spdlog::logger* shared = setup_logging().get();
    return *shared;
}

std::string enable_log_file(const std::filesystem::path& file, std::size_t max_bytes,
                            std::size_t files) {
    std::shared_ptr<spdlog::sinks::sink> rotating;
    try {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
#ifdef SPDLOG_WCHAR_FILENAMES
        const spdlog::filename_t name = file.wstring();
#else
        const spdlog::filename_t name = file.string();
#endif
        // spdlog counts the older files only.
        rotating = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            name, max_bytes, files > 1 ? files - 1 : 1);
        rotating->set_pattern("%Y-%m-%d %H:%M:%S  %v");
    } catch (const std::exception& failure) {
        file_sinks()->set_sinks({});
        return failure.what();
    }
    auto one_line = std::make_shared<OneLineSink>(std::move(rotating));
    file_sinks()->set_sinks({one_line});
    return {};
}

void disable_log_file() {
    file_sinks()->set_sinks({});
}

void set_log_clock(std::function<std::time_t()> clock) {
    std::lock_guard<std::mutex> lock(clock_mutex);
    log_clock = std::move(clock);
}

}  // namespace kalvido::common
