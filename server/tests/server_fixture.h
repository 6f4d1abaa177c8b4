// Runs the service in-process on a loopback port with a temporary data folder, a clock
// the test can move, the cheapest password hashing and a mailer that keeps the messages.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/mailer.h"
#include "http/http_service.h"

namespace kalvido::server::testing {

// A fresh folder under the system's temporary folder, removed at destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class KeepingMailer : public Mailer {
public:
    void send(const MailMessage& message) override;
    std::vector<MailMessage> messages() const;
    // The six digits of the newest message to `to`; empty when there is none.
    std::string last_code(const std::string& to) const;
    bool fail = false;

private:
    mutable std::mutex mutex_;
    std::vector<MailMessage> messages_;
};

class RunningService {
public:
    explicit RunningService(ServiceOptions options = {}, AccountOptions accounts = {});
    ~RunningService();

    std::string base_url() const {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    }
    int port() const { return port_; }
    void advance(std::chrono::seconds by) { offset_ += by.count(); }
    // Stops the clock where it is (then only advance() moves it), so that waits of a second
    // or two do not run out while a slow machine sends the requests of one test.
    void freeze() {
        frozen_at_ = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    }
    // The mailer once every message asked for so far has reached it.
    KeepingMailer& mailer() {
        service_->wait_mail_sent();
        return mailer_;
    }
    std::vector<std::string> log_lines() const;
    HttpService& http() { return *service_; }

private:
    TempFolder folder_;
    std::atomic<long long> offset_{0};
    std::atomic<long long> frozen_at_{0};  // seconds since the epoch; 0: the clock runs
    KeepingMailer mailer_;
    std::unique_ptr<AccountStore> accounts_;
    std::unique_ptr<HttpService> service_;
    std::thread thread_;
    int port_ = -1;
    bool tls_ = false;
    mutable std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// A raw loopback connection, for clients that misbehave on purpose; `from` (any address of
// 127.0.0.0/8, all of which reach this machine) lets a test play several clients.
class RawClient {
public:
    explicit RawClient(int port, const std::string& from = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return connected_; }
    bool send(const std::string& bytes);
    // Everything until the server closes or 8 s pass in silence.
    std::string read_all();
    bool closed() const { return closed_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

// The status of an upload of a tiny file with `token`, sent by a plain client; its
// "detail" into `detail` when given.
int upload_status(RunningService& service, const std::string& token, std::string* detail = nullptr);

}  // namespace kalvido::server::testing
