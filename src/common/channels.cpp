// Log and status channels, and the sink that turns log records into channel lines.
#include "common/channels.h"

#include "common/time_text.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <array>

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
    status_queue().put(status);
}

std::shared_ptr<spdlog::logger> setup_logging() {
    static std::once_flag once;
    static std::shared_ptr<spdlog::logger>* logger = nullptr;
    std::call_once(once, [] {
        auto made =
            std::make_shared<spdlog::logger>("kalvido", std::make_shared<QueueLogHandler>());
        made->set_level(spdlog::level::info);
        // Deliberately leaked: worker threads may still log while the program exits.
        logger = new std::shared_ptr<spdlog::logger>(made);
    });
    return *logger;
}

spdlog::logger& log() {
    static spdlog::logger* shared = setup_logging().get();
    return *shared;
}

void set_log_clock(std::function<std::time_t()> clock) {
    std::lock_guard<std::mutex> lock(clock_mutex);
    log_clock = std::move(clock);
}

}  // namespace kalvido::common
