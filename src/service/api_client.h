// Client of the recognition service: six requests, their wire format and error kinds.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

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
// The text names the HTTP status or the transport error, never a token or a password.
class ServiceFailure : public common::Error {
public:
    using common::Error::Error;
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
// Returns the service's JSON reply whole.
nlohmann::json process_file(HttpClient& client, const std::string& base_url,
                            const std::string& token, const std::string& file_bytes,
                            const std::string& filename);

// Content type of the upload part for a file name, by extension, ignoring case.
std::string content_type_for(const std::string& filename);

}  // namespace kalvido::api
