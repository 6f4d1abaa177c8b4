// Runs the service in-process on a loopback port for the tests.
#include "server_fixture.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <stdexcept>

#include "postgres_cluster.h"

namespace kalvido::server::testing {

// Builds the folder name from two random_device draws run together, so parallel test processes
// rarely pick the same name; create_directories does not fail when the path already exists, so
// such a clash would share the folder.
TempFolder::TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kalvido-server-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    // The error_code overload keeps the destructor from throwing when something in the folder
    // cannot be removed; whatever is left simply stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void KeepingMailer::send(const MailMessage& message) {
    // Checked before taking the lock and storing, so a send made to fail keeps no message and
    // last_code() cannot find its code.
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
    // Walks from the newest message back. The regex wants six digits standing alone, so "1234567"
    // or "a123456b" do not match; the first match in the newest message to `to` wins.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        std::smatch m;
        if (it->to == to && std::regex_search(it->body, m, std::regex("\\b[0-9]{6}\\b")))
            return m.str();
    }
    return {};
}

RunningService::RunningService(ServiceOptions options, AccountOptions accounts)
    : tls_(!options.tls_cert.empty()) {
    // Forced on whatever the caller passed, so every account test hashes cheaply.
    accounts.light_password_hashing = true;
    // With frozen_at_ at 0 the clock runs live; otherwise it stays at the frozen second. offset_
    // is added either way, so freezing at 1000 s and then calling advance(60s) gives 1060 s.
    accounts.clock = [this] {
        const long long frozen = frozen_at_.load();
        const auto base = frozen
                              ? std::chrono::system_clock::time_point(std::chrono::seconds(frozen))
                              : std::chrono::system_clock::now();
        return base + std::chrono::seconds(offset_.load());
    };
    // KALVIDO_TEST_STORE=postgresql runs the service's tests on a PostgreSQL database of
    // their own (the ones that fill the SQLite file on purpose then have nothing to test).
    const char* store = std::getenv("KALVIDO_TEST_STORE");
    if (store && std::string(store) == "postgresql") {
        auto* cluster = PostgresCluster::shared();
        if (!cluster) throw std::runtime_error(PostgresCluster::unavailable_reason());
        // The PostgreSQL store gets a fresh database of its own but still keeps the file named
        // here in the temporary folder.
        accounts_ = std::make_unique<AccountStore>(cluster->new_database(),
                                                   folder_.path() / "accounts.codekey", accounts);
    } else {
        accounts_ = std::make_unique<AccountStore>(folder_.path() / "accounts.sqlite3", accounts);
    }
    // The callback runs on the service's thread while log_lines() reads from the test's thread, so
    // both sides take log_mutex_.
    service_ = std::make_unique<HttpService>(*accounts_, mailer_, std::move(options),
                                             [this](const std::string& line) {
                                                 std::lock_guard lock(log_mutex_);
                                                 log_.push_back(line);
                                             });
    // Port 0 lets the system pick a free port, which bind returns; zero or less means the bind
    // failed.
    port_ = service_->bind("127.0.0.1", 0);
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { service_->run(); });
    // Wait until it answers, so that no test races the listening thread.
    httplib::Client probe(base_url());
    probe.enable_server_certificate_verification(false);
    // Up to 200 tries 10 ms apart, about 2 s. Any HTTP reply counts, even a 404. If the service
    // never answers, construction still ends without an error.
    for (int i = 0; i < 200 && !probe.Get("/"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RunningService::~RunningService() {
    // Stop must come first: run() would otherwise never return and join() would wait forever.
    service_->stop();
    thread_.join();
}

std::vector<std::string> RunningService::log_lines() const {
    std::lock_guard lock(log_mutex_);
    return log_;
}

RawClient::RawClient(int port, const std::string& from) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Bounds every recv, so read_all() gives up after 8 s of silence instead of hanging the test.
    const timeval wait{8, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

RawClient::~RawClient() {
    ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
    // that would end the test process; a partial send also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string RawClient::read_all() {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    // A return of 0 is an orderly close, and any error other than EAGAIN (a reset, for one) also
    // counts as closed. EAGAIN means the 8 s timeout ran out with the connection still open.
    closed_ = n == 0 || (n < 0 && errno != EAGAIN);
    return out;
}

int upload_status(RunningService& service, const std::string& token, std::string* detail) {
    httplib::Client raw("127.0.0.1", service.port());
    raw.set_read_timeout(60, 0);
    // A one-byte part named "file" with no content type.
    const auto result = raw.Post("/v1/process", {{"Authorization", "Bearer " + token}},
                                 httplib::MultipartFormDataItems{{"file", "x", "a.png", ""}});
    // -1 marks a transport failure, as opposed to any HTTP status.
    if (!result) return -1;
    if (detail) *detail = nlohmann::json::parse(result->body, nullptr, false).value("detail", "");
    return result->status;
}

}  // namespace kalvido::server::testing
