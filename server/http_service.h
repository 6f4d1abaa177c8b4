// The service's HTTP interface: the five account requests and "/v1/process".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "accounts.h"
#include "mailer.h"
#include "recognizer.h"

namespace httplib {
class Server;
}

namespace kalvido::server {

inline constexpr std::size_t MAX_REQUEST_BYTES = 64u * 1024 * 1024;

struct ServiceOptions {
    std::string tls_cert;  // both set: HTTPS; required for any address but loopback
    std::string tls_key;
    RecognitionLimits limits;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback(const std::string& host);

class HttpService {
public:
    // `log` receives one line per request, without secrets.
    HttpService(AccountStore& accounts, Mailer& mailer, ServiceOptions options,
                std::function<void(const std::string&)> log);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Binds the address; port 0 picks a free one. Returns the port, or -1 on failure.
    // Refuses (with std::runtime_error) a non-loopback address without TLS.
    int bind(const std::string& host, int port);
    // Serves until stop(); call after bind().
    void run();
    void stop();

private:
    void install_routes();

    AccountStore& accounts_;
    Mailer& mailer_;
    ServiceOptions options_;
    std::function<void(const std::string&)> log_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace kalvido::server
