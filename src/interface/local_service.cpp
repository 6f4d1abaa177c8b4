// Starting, finding and stopping the bundled kalvido-server, and finding its code letters.
#include "interface/local_service.h"

#include <fstream>
#include <system_error>
#include <thread>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <curl/curl.h>

#include "common/net.h"
#include "common/paths.h"
#include "common/text.h"
#include "interface/child_process.h"
#include "settings/config.h"

namespace kalvido::app {
namespace {

namespace fs = std::filesystem;

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

QString qtext(const fs::path& path) {
    return QString::fromStdString(common::path_to_utf8(path));
}

// The address from a letter's "To:" header, or empty text.
std::string letter_recipient(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;  // end of the headers
        if (line.size() > 3 && common::ascii_lower(line.substr(0, 3)) == "to:") {
            return common::ascii_lower(std::string(common::trim(line.substr(3))));
        }
    }
    return {};
}

// The time in a letter's name ("<milliseconds>-<n>.eml"); -1 for any other name.
long long letter_time(const fs::path& file) {
    const std::string name = file.filename().string();
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string::npos || file.extension() != ".eml") return -1;
    long long stamp = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        stamp = stamp * 10 + (name[i] - '0');
    }
    return stamp;
}

fs::path default_data_dir() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return common::path_from_utf8(data.toStdString()) / SERVER_PROGRAM_NAME;
}

}  // namespace

std::optional<Endpoint> local_endpoint(const std::string& server_url,
                                       const std::string& default_url) {
    if (without_trailing_slash(server_url) != without_trailing_slash(default_url)) {
        return std::nullopt;
    }
    const QUrl url(QString::fromStdString(server_url), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("http")) return std::nullopt;
    const std::string host = url.host().toStdString();
    if (!common::is_loopback_host(host)) return std::nullopt;
    return Endpoint{host, url.port(80)};
}

bool answers(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    const bool bracket = endpoint.host.find(':') != std::string::npos;
    const std::string url = "http://" + (bracket ? "[" + endpoint.host + "]" : endpoint.host) +
                            ":" + std::to_string(endpoint.port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A connection is the answer: whatever listens there, a second service could not.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result == CURLE_OK;
}

std::optional<fs::path> newest_letter(const fs::path& outbox, const std::string& email,
                                      std::chrono::system_clock::time_point not_before) {
    const std::string wanted = common::ascii_lower(std::string(common::trim(email)));
    std::optional<fs::path> newest;
    // Names count whole milliseconds: a letter of the same millisecond as not_before counts.
    long long newest_time =
        std::chrono::duration_cast<std::chrono::milliseconds>(not_before.time_since_epoch())
            .count();
    std::error_code error;
    for (fs::directory_iterator it(outbox, error), end; !error && it != end; it.increment(error)) {
        const long long stamp = letter_time(it->path());
        if (stamp < 0 || stamp < newest_time) continue;
        // Two letters of one millisecond: the later name wins, as the listing order is free.
        if (stamp == newest_time && newest && it->path().filename() < newest->filename()) continue;
        if (letter_recipient(it->path()) != wanted) continue;
        newest = it->path();
        newest_time = stamp;
    }
    return newest;
}

fs::path find_server_program(const fs::path& executable_dir) {
#if defined(_WIN32)
    const fs::path beside = executable_dir / (std::string(SERVER_PROGRAM_NAME) + ".exe");
#else
    const fs::path beside = executable_dir / SERVER_PROGRAM_NAME;
#endif
    std::error_code error;
    if (fs::is_regular_file(beside, error)) return beside;
    const QString found = QStandardPaths::findExecutable(QString::fromLatin1(SERVER_PROGRAM_NAME));
    return found.isEmpty() ? fs::path() : common::path_from_utf8(found.toStdString());
}

ReadyGate::ReadyGate(Endpoint endpoint, std::chrono::steady_clock::time_point deadline)
    : endpoint_(std::move(endpoint)), deadline_(deadline) {}

bool ReadyGate::wait() {
    while (!ready_.load()) {
        if (answers(endpoint_, std::chrono::milliseconds(200))) {
            ready_.store(true);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

std::unique_ptr<LocalService> LocalService::start_if_needed(const std::string& server_url,
                                                            const std::string& default_url,
                                                            const LocalServiceOptions& options) {
    if (!options.enabled) return nullptr;
    const std::optional<Endpoint> endpoint = local_endpoint(server_url, default_url);
    if (!endpoint || answers(*endpoint, std::chrono::milliseconds(500))) return nullptr;
    const fs::path program =
        options.program.empty() ? find_server_program(config::executable_dir()) : options.program;
    if (program.empty()) return nullptr;
    const fs::path data_dir = options.data_dir.empty() ? default_data_dir() : options.data_dir;
    std::error_code error;
    fs::create_directories(data_dir, error);

    auto process = std::make_unique<QProcess>();
    process->setProgram(qtext(program));
    process->setArguments({QStringLiteral("--data-dir"), qtext(data_dir),
                           QStringLiteral("--listen"), QString::fromStdString(endpoint->host),
                           QStringLiteral("--port"), QString::number(endpoint->port)});
    // The service's console lines (the letters it saved among them) go to its log file.
    process->setStandardOutputFile(qtext(data_dir / "server.log"), QIODevice::Append);
    process->setStandardErrorFile(qtext(data_dir / "server.log"), QIODevice::Append);
    process->setStandardInputFile(QProcess::nullDevice());
    platform::prepare_child(*process);
    process->start();
    if (!process->waitForStarted(5000)) return nullptr;
    platform::adopt_child(*process);
    auto gate = std::make_shared<ReadyGate>(
        *endpoint, std::chrono::steady_clock::now() + options.ready_timeout);
    return std::unique_ptr<LocalService>(
        new LocalService(std::move(process), data_dir, std::move(gate)));
}

LocalService::LocalService(std::unique_ptr<QProcess> process, fs::path data_dir,
                           std::shared_ptr<ReadyGate> gate)
    : process_(std::move(process)), data_dir_(std::move(data_dir)), gate_(std::move(gate)) {}

LocalService::~LocalService() {
    stop();
}

void LocalService::stop() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(2000);
    }
}

std::optional<fs::path> LocalService::newest_letter(
    const std::string& email, std::chrono::system_clock::time_point not_before) const {
    return app::newest_letter(outbox(), email, not_before);
}

}  // namespace kalvido::app
