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
#include "http/client_address.h"
#include "http/health.h"
#include "http/routes.h"
#include "http/upload_memory.h"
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
    // Upload bodies held in memory at once, across all connections, and by one account.
    std::size_t upload_memory = std::size_t{512} << 20;
    std::size_t upload_memory_per_account = std::size_t{128} << 20;
    // An upload slower than this on average, once `idle_timeout` has passed since its head
    // arrived, is cut: trickling a byte at a time holds no memory for long.
    std::size_t upload_min_bytes_per_second = 32 * 1024;
    // Near the connection limit (this many open), connections still waiting for their
    // request are dropped oldest first and the deadline for a request head shortens.
    int crowded_at = 0;  // 0: seven eighths of max_connections
    std::chrono::seconds crowded_head_timeout{5};
};

struct ServiceOptions {
    std::string tls_cert;  // both set: HTTPS; required for any address but loopback
    std::string tls_key;
    ConnectionLimits connections;
    PoolOptions recognition;
    MailLimits mail;
    // Signs the health route's proof; empty: no proof is given.
    std::string instance_key;
    // Balancers whose "X-Forwarded-For" names the client; their own connections are not
    // held to the per-client connection limit (the balancer limits its clients).
    TrustedProxies trusted_proxies;
};

// `text` with control characters (C0 and C1), Unicode line and paragraph separators and
// backslashes written as escapes, fit for one log line.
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
    // Stops accepting connections and answers the health route 503, then waits until the
    // requests in flight are answered, `deadline` passes or `cut_short` says so (checked a
    // few times a second); then stops. Account requests that arrive meanwhile on open
    // connections are still served, uploads are handed back at once with 503 and
    // "Retry-After", and so is every upload still waiting or being read at the end. Every
    // answer from then on closes its connection. Returns the requests handed back at the end.
    int drain(std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& cut_short = {});
    bool draining() const { return draining_; }
    // Returns once the code messages asked for so far were handed to the mailer.
    void wait_mail_sent() { mail_.wait_idle(); }

    // The libmicrohttpd callbacks' way in; not for other callers.
    struct Glue;

private:
    // A connection waiting for its request, watched for the deadline; an upload, watched
    // for its rate.
    struct Watched {
        std::uintptr_t socket = 0;
        std::string client;
        std::chrono::steady_clock::time_point since;
        bool waiting = true;
        bool uploading = false;
        std::size_t received = 0;
    };
    enum class Phase { waiting, uploading, answering };
    void log(const std::string& line) const;
    // One log line about a client: time, address, what happened.
    void log_event(const std::string& client, const std::string& what) const;
    void watch(const void* connection, Phase phase);
    void count_upload(const void* connection, std::size_t bytes);
    void cut(Watched& watched, const std::string& why);
    void shed_when_crowded(const void* newest);
    void cut_late_requests();
    int crowded_at() const;
    // Whether a new connection from `peer` stays within the per-client limit.
    bool admit(const std::string& peer);

    AccountStore& accounts_;
    ServiceOptions options_;
    std::function<void(const std::string&)> log_;
    MailQueue mail_;
    RecognitionPool recognition_;
    ServiceParts parts_;
    HealthProbe health_;
    std::string tls_cert_pem_;
    std::string tls_key_pem_;
    UploadMemory upload_memory_;
    MHD_Daemon* daemon_ = nullptr;
    std::atomic<int> port_{0};  // as bound
    std::atomic<bool> draining_{false};
    std::atomic<int> in_flight_{0};  // requests between their head and their answer's end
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
