// Runs the service in-process on a loopback port for the tests.
#include "server_fixture.h"

#include <httplib.h>

#include <random>
#include <regex>
#include <stdexcept>

namespace kalvido::server::testing {

TempFolder::TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kalvido-server-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void KeepingMailer::send(const MailMessage& message) {
    if (fail) throw std::runtime_error("mail server unreachable");
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
}

std::vector<MailMessage> KeepingMailer::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::string KeepingMailer::last_code(const std::string& to) const {
    std::lock_guard lock(mutex_);
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        std::smatch m;
        if (it->to == to && std::regex_search(it->body, m, std::regex("\\b[0-9]{6}\\b")))
            return m.str();
    }
    return {};
}

RunningService::RunningService(ServiceOptions options, AccountOptions accounts)
    : tls_(!options.tls_cert.empty()) {
    accounts.light_password_hashing = true;
    accounts.clock = [this] {
        return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load());
    };
    accounts_ = std::make_unique<AccountStore>(folder_.path() / "accounts.sqlite3", accounts);
    service_ = std::make_unique<HttpService>(*accounts_, mailer_, std::move(options),
                                             [this](const std::string& line) {
                                                 std::lock_guard lock(log_mutex_);
                                                 log_.push_back(line);
                                             });
    port_ = service_->bind("127.0.0.1", 0);
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { service_->run(); });
    // Wait until it answers, so that no test races the listening thread.
    httplib::Client probe(base_url());
    probe.enable_server_certificate_verification(false);
    for (int i = 0; i < 200 && !probe.Get("/"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RunningService::~RunningService() {
    service_->stop();
    thread_.join();
}

std::vector<std::string> RunningService::log_lines() const {
    std::lock_guard lock(log_mutex_);
    return log_;
}

}  // namespace kalvido::server::testing
