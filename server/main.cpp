// kalvido-server: accounts, sign-in and receipt recognition for the Kalvido desktop program.
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/mailer.h"
#include "common/net.h"
#include "common/paths.h"
#include "http/http_service.h"
#include "instance_file.h"
#include "server_config.h"
#include "workers/recognition_worker.h"

namespace {

// Only a counter is touched in the handler; the main thread does the stopping. The first
// signal drains, a second one ends the drain at once.
volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = stop_requested + 1;
}

std::mutex console_mutex;

void console(const std::string& line) {
    std::lock_guard lock(console_mutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

kalvido::server::ServiceOptions service_options(const kalvido::server::ServerConfig& config) {
    kalvido::server::ServiceOptions options;
    options.tls_cert = config.tls_cert;
    options.tls_key = config.tls_key;
    auto& connections = options.connections;
    connections.idle_timeout = std::chrono::seconds(config.client_timeout);
    connections.max_connections = config.max_connections;
    connections.max_per_client = config.max_connections_per_client;
    auto& recognition = options.recognition;
    recognition.workers = config.workers;
    recognition.queue_capacity = static_cast<std::size_t>(config.queue);
    recognition.limits.budget = std::chrono::seconds(config.scan_seconds);
    recognition.scan_deadline = std::chrono::seconds(config.scan_seconds + 10);
    recognition.memory_bytes = static_cast<std::uint64_t>(config.worker_memory_mib) << 20;
    options.mail.per_client_per_hour = config.mail_per_client_hour;
    options.mail.total_per_hour = config.mail_per_hour;
    options.trusted_proxies = kalvido::server::TrustedProxies::parse(config.trusted_proxies);
    return options;
}

// The configured port, else, when it is taken and falling back is allowed, any free one.
int bind_with_fallback(kalvido::server::HttpService& service,
                       const kalvido::server::ServerConfig& config) {
    const int port = service.bind(config.listen, config.port);
    if (port >= 0 || !config.port_fallback || !kalvido::common::is_loopback_host(config.listen))
        return port;
    const int other = service.bind(config.listen, 0);
    if (other >= 0)
        console("kalvido-server: port " + std::to_string(config.port) +
                " is taken by another program, listening on " + std::to_string(other) + " instead");
    return other;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kalvido::server;
    // Image decoders are Qt plugins; an application object lets Qt find them.
    QCoreApplication app(argc, argv);
    // Decoders complain about every broken scan; the request's own log line says enough.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    if (argc > 1 && std::string(argv[1]) == WORKER_FLAG)
        return run_recognition_worker(std::vector<std::string>(argv + 2, argv + argc));
    ServerConfig config;
    try {
        config = parse_config(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kalvido-server: %s\n\n%s", e.what(), usage_text());
        return 2;
    }
    if (config.help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    try {
        // Only a folder of our own making is closed to other users; an existing one is the
        // owner's choice.
        if (std::filesystem::create_directories(config.data_dir))
            std::filesystem::permissions(config.data_dir, std::filesystem::perms::owner_all);

        std::unique_ptr<Mailer> mailer;
        if (config.smtp_url.empty()) {
            mailer = std::make_unique<OutboxMailer>(config.data_dir / "outbox", console);
        } else {
            SmtpSettings smtp{config.smtp_url, config.smtp_from, {}, {}};
            if (!config.smtp_secrets.empty()) read_smtp_secrets(config.smtp_secrets, smtp);
            mailer = std::make_unique<SmtpMailer>(std::move(smtp));
        }

        AccountOptions account_options;
        account_options.token_lifetime = std::chrono::hours(24) * config.token_days;
        // The password, if the URL holds one, never reaches the log.
        const std::string database = database_url(config);
        console("kalvido-server: accounts in " + masked_database_url(database));
        AccountStore accounts(database, code_key_file(config), account_options);

        ServiceOptions options = service_options(config);
        options.instance_key = new_instance_key();
        HttpService service(accounts, *mailer, options, console);
        const int port = bind_with_fallback(service, config);
        if (port < 0) {
            console("kalvido-server: cannot listen on " + config.listen + ":" +
                    std::to_string(config.port));
            return 1;
        }
        // Removed again at a clean exit; the desktop program follows the port it names.
        const InstanceFile instance(config.data_dir, port, options.instance_key);
        console("kalvido-server: listening on " +
                std::string(config.tls_cert.empty() ? "http://" : "https://") + config.listen +
                ":" + std::to_string(port) + ", data in " +
                kalvido::common::path_to_utf8(config.data_dir) +
                (config.smtp_url.empty()
                     ? ", codes go to " + kalvido::common::path_to_utf8(config.data_dir / "outbox")
                     : ", codes go by mail"));
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        console("kalvido-server: stopping, up to " + std::to_string(config.drain_seconds) +
                " s for the requests in flight");
        service.drain(std::chrono::steady_clock::now() + std::chrono::seconds(config.drain_seconds),
                      [] { return stop_requested > 1; });
        console("kalvido-server: stopped");
    } catch (const std::exception& e) {
        console(std::string("kalvido-server: ") + e.what());
        return 1;
    }
    return 0;
}
