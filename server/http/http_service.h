// The service's HTTP interface on libmicrohttpd: connection limits, per-route body limits,
// the route table's handlers, one log line per request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/mail_queue.h"
#include "accounts/mailer.h"
#include "accounts/throttle.h"
#include "http/routes.h"
#include "recognition/recognizer.h"
#include "workers/recognition_pool.h"

struct MHD_Daemon;

namespace kalvido::server {

struct ConnectionLimits {
    // A connection silent this long is closed, and so is one whose request (its head; an
    // account request whole) has not arrived this long after the connection or the last
    // answer: a client dripping a byte at a time holds nothing for long either.
    std::chrono::seconds idle_timeout{30};
    int max_connections = 256;
    int max_per_client = 32;                        // connections from one address
    std::size_t memory_per_connection = 64 * 1024;  // request line and headers
    // Upload bodies held in memory at once, across all connections.
    std::size_t upload_memory = std::size_t{512} << 20;
};

struct ServiceOptions {
    std::string tls_cert;  // both set: HTTPS; required for any address but loopback
    std::string tls_key;
    ConnectionLimits connections;
    PoolOptions recognition;
    MailLimits mail;
    ThrottleRule sign_in_by_account{5, std::chrono::seconds(1), std::chrono::minutes(15),
                                    std::chrono::hours(1)};
    ThrottleRule sign_in_by_client{20, std::chrono::seconds(1), std::chrono::minutes(15),
                                   std::chrono::hours(1)};
    ThrottleRule codes_by_client{20, std::chrono::seconds(10), std::chrono::hours(1),
                                 std::chrono::hours(24)};
    WallClock clock;  // for throttling and the mail caps; system clock when empty
    // Signs the health route's proof; empty: no proof is given.
    std::string instance_key;
};

// `text` with control characters and backslashes written as escapes, fit for one log line.
std::string escape_for_log(const std::string& text);

class HttpService {
public:
    // `log` receives one line per request, without secrets.
    HttpService(AccountStore& accounts, Mailer& mailer, ServiceOptions options,
                std::function<void(const std::string&)> log);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Starts serving on the address; port 0 picks a free one. Returns the port, or -1 when
    // the address cannot be bound. Throws std::runtime_error for a non-loopback address
    // without TLS and for unusable certificate files.
    int bind(const std::string& host, int port);
    // Blocks until stop(); requests are served from bind() on.
    void run();
    void stop();
    // Returns once the code messages asked for so far were handed to the mailer.
    void wait_mail_sent() { mail_.wait_idle(); }

    // The libmicrohttpd callbacks' way in; not for other callers.
    struct Glue;

private:
    // A connection waiting for its request, watched for the deadline.
    struct Watched {
        std::uintptr_t socket = 0;
        std::string client;
        std::chrono::steady_clock::time_point since;
        bool waiting = true;
    };
    void log(const std::string& line) const;
    void watch(const void* connection, bool waiting);
    void cut_late_requests();

    AccountStore& accounts_;
    ServiceOptions options_;
    std::function<void(const std::string&)> log_;
    MailQueue mail_;
    RecognitionPool recognition_;
    Throttle sign_in_by_account_;
    Throttle sign_in_by_client_;
    Throttle codes_by_client_;
    ServiceParts parts_;
    std::string tls_cert_pem_;
    std::string tls_key_pem_;
    std::atomic<std::size_t> upload_bytes_{0};
    MHD_Daemon* daemon_ = nullptr;
    std::atomic<int> port_{0};  // as bound
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    std::map<const void*, Watched> watched_;
    bool watch_stop_ = false;
    std::thread watcher_;
    std::mutex run_mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
};

}  // namespace kalvido::server
