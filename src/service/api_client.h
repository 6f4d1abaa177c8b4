// Client of the recognition service: seven requests, their wire format and error kinds.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace kalvido::api {

// Wrong credentials, or an expired or revoked bearer token. Carries the service's message.
class AuthError : public common::Error {
public:
    using common::Error::Error;
};

// An account or reset request the service refused. Carries the service's message.
class RegisterError : public common::Error {
public:
    using common::Error::Error;
};

// Everything else: no connection, TLS, time-out, an unexpected status or an unreadable reply.
// The text names the HTTP status or the transport error, never a token or a password: it is
// technical, for the program's own log file. `status` is the HTTP status (0 when none came)
// and `said` the service's own "detail", when its reply carried one.
class ServiceFailure : public common::Error {
public:
    explicit ServiceFailure(const std::string& text, long status = 0, std::string said = {})
        : common::Error(text), status_(status), said_(std::move(said)) {}
    long status() const { return status_; }
    const std::string& said() const { return said_; }

private:
    long status_;
    std::string said_;
};

// A failure that passes by itself: no connection, a reset or a time-out, or a service that
// is overloaded or restarting (429, 502, 503, 504, other 5xx). The request may be sent again
// later, not before `retry_after` seconds when the service named a wait.
class RetryLater : public ServiceFailure {
public:
    enum class Reason {
        NoConnection,  // refused, reset, no route, name not found, empty reply
        TimedOut,      // the service sent nothing for the time-out
        Overloaded,    // 429 or 503
        Unavailable,   // 502, 504 and other 5xx
    };
    RetryLater(const std::string& text, Reason reason, long status = 0, std::string said = {},
               std::optional<double> retry_after = std::nullopt)
        : ServiceFailure(text, status, std::move(said)),
          reason_(reason),
          retry_after_(retry_after) {}
    Reason reason() const { return reason_; }
    std::optional<double> retry_after() const { return retry_after_; }

private:
    Reason reason_;
    std::optional<double> retry_after_;
};

inline constexpr double ACCOUNT_TIMEOUT_SECONDS = 30.0;
inline constexpr double UPLOAD_TIMEOUT_SECONDS = 240.0;

// Build-time setting, "http://127.0.0.1:8765" unless configured otherwise.
const std::string& default_server_url();

struct Exchange;

// One HTTP client: the caller opens it, reuses it (its connection is kept between
// calls) and closes it. Used by one thread at a time.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void close();

    // Stall time-outs; tests shorten them, the program keeps the constants.
    void set_timeouts(double account_seconds, double upload_seconds);
    double account_timeout() const { return account_timeout_; }
    double upload_timeout() const { return upload_timeout_; }

    // A flag that, once set, abandons the request in flight (within about a second) with a
    // ServiceFailure; nullptr: none. The flag must outlive the client's requests.
    void set_cancel_flag(const std::atomic<bool>* flag) { cancel_ = flag; }
    const std::atomic<bool>* cancel_flag() const { return cancel_; }

    // Certificate authorities to trust instead of the system's (tests with a loopback TLS server).
    void set_ca_file(const std::string& path) { ca_file_ = path; }
    const std::string& ca_file() const { return ca_file_; }

private:
    friend struct Exchange;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    double account_timeout_ = ACCOUNT_TIMEOUT_SECONDS;
    double upload_timeout_ = UPLOAD_TIMEOUT_SECONDS;
    std::string ca_file_;
    const std::atomic<bool>* cancel_ = nullptr;
};

std::string login(HttpClient& client, const std::string& base_url, const std::string& email,
                  const std::string& password);
void register_start(HttpClient& client, const std::string& base_url, const std::string& email);
void register_confirm(HttpClient& client, const std::string& base_url, const std::string& email,
                      const std::string& code, const std::string& password);
void reset_password_start(HttpClient& client, const std::string& base_url,
                          const std::string& email);
void reset_password_confirm(HttpClient& client, const std::string& base_url,
                            const std::string& email, const std::string& code,
                            const std::string& password);
// Ends the session of `token` on the service; AuthError when it was no longer valid.
void logout(HttpClient& client, const std::string& base_url, const std::string& token);
// Returns the service's JSON reply whole.
nlohmann::json process_file(HttpClient& client, const std::string& base_url,
                            const std::string& token, const std::string& file_bytes,
                            const std::string& filename);

// Content type of the upload part for a file name, by extension, ignoring case.
std::string content_type_for(const std::string& filename);

}  // namespace kalvido::api
