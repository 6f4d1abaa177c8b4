// The connections' watch: deadlines for requests, the minimum rate of uploads, and room
// made near the connection limit.
#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#define SHUT_RDWR SD_BOTH
#else
#include <sys/socket.h>
#endif

#include <microhttpd.h>

#include "http/http_service.h"

namespace kalvido::server {

void HttpService::watch(const void* connection, Phase phase) {
    std::lock_guard lock(watch_mutex_);
    const auto it = watched_.find(connection);
    if (it == watched_.end()) return;
    it->second.waiting = phase == Phase::waiting;
    it->second.uploading = phase == Phase::uploading;
    it->second.received = 0;
    it->second.since = std::chrono::steady_clock::now();
}

void HttpService::count_upload(const void* connection, std::size_t bytes) {
    std::lock_guard lock(watch_mutex_);
    const auto it = watched_.find(connection);
    if (it != watched_.end()) it->second.received += bytes;
}

int HttpService::crowded_at() const {
    const auto& limits = options_.connections;
    return limits.crowded_at > 0 ? limits.crowded_at
                                 : limits.max_connections - std::max(1, limits.max_connections / 8);
}

// Caller holds watch_mutex_. The library closes the connection once its socket is shut; the
// lock keeps the socket from being closed and reused meanwhile.
void HttpService::cut(Watched& watched, const std::string& why) {
    ::shutdown(static_cast<MHD_socket>(watched.socket), SHUT_RDWR);
    watched.waiting = false;
    watched.uploading = false;
    log_event(watched.client, why + ", connection closed");
}

// Caller holds watch_mutex_. Near the limit, the connections that have not sent a request
// (nor finished a TLS handshake) make room, oldest first, so that slow or silent clients
// cannot keep everybody else out.
void HttpService::shed_when_crowded(const void* newest) {
    auto open = static_cast<int>(watched_.size());
    while (open > crowded_at()) {
        Watched* oldest = nullptr;
        for (auto& [connection, watched] : watched_)
            if (connection != newest && watched.waiting &&
                (!oldest || watched.since < oldest->since))
                oldest = &watched;
        if (!oldest) return;
        cut(*oldest, "no request yet while the service is near its connection limit");
        --open;
    }
}

void HttpService::cut_late_requests() {
    using std::chrono::seconds;
    const ConnectionLimits& limits = options_.connections;
    std::unique_lock lock(watch_mutex_);
    while (
        !watch_wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return watch_stop_; })) {
        // Silent connections are the library's to close at the idle timeout, quietly; what
        // is still waiting a little later kept talking without ever finishing a request.
        // With half the connections open, a request head has less time.
        auto deadline = limits.idle_timeout + seconds(2);
        if (static_cast<int>(watched_.size()) * 2 > limits.max_connections)
            deadline = std::min<seconds>(deadline, limits.crowded_head_timeout);
        const auto now = std::chrono::steady_clock::now();
        for (auto& entry : watched_) {
            Watched& watched = entry.second;
            const auto took = now - watched.since;
            if (watched.waiting && took >= deadline) {
                cut(watched,
                    "request not complete within " +
                        std::to_string(std::chrono::duration_cast<seconds>(deadline).count()) +
                        " s");
                continue;
            }
            if (!watched.uploading || took < limits.idle_timeout) continue;
            const double slow_for =
                std::chrono::duration<double>(took - limits.idle_timeout).count();
            if (static_cast<double>(watched.received) <
                slow_for * static_cast<double>(limits.upload_min_bytes_per_second))
                cut(watched, "upload slower than " +
                                 std::to_string(limits.upload_min_bytes_per_second / 1024) +
                                 " KiB/s");
        }
    }
}

}  // namespace kalvido::server
