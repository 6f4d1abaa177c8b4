// Finding the bundled kalvido-server, its code letters, and proving a service on this machine.
#include "interface/local_service.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/instance.h"
#include "common/net.h"
#include "common/paths.h"
#include "common/text.h"
#include "settings/config.h"

namespace kalvido::app {
namespace {

namespace fs = std::filesystem;

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The address from a letter's "To:" header, or empty text.
std::string letter_recipient(const fs::path& file) {
    // A file that cannot be opened leaves the stream failed, so the loop never runs and empty text
    // comes back. Only the first "To:" line before the blank line counts, matched in any case; its
    // value is trimmed and lower-cased to compare with newest_letter's address.
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Strips the carriage return of CRLF lines, so a blank CRLF line also ends the headers.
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
    // Takes the digits before the first dash: "1234-1.eml" gives 1234, while "-1.eml", "12a-1.eml"
    // and "1234-1.txt" each give -1.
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

struct HealthReply {
    long status = 0;
    std::string body;
};

// libcurl's write callback: returning 0 instead of the byte count makes curl_easy_perform fail
// with a write error, so get_health gives nullopt for an oversized answer.
size_t keep_body(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    // A health answer is a few dozen bytes; anything longer is not our service.
    if (body->size() + size * count > 4096) return 0;
    body->append(data, size * count);
    return size * count;
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// GET /v1/health?challenge=… on this machine, without a proxy; nullopt without an answer.
std::optional<HealthReply> get_health(const std::string& host, int port,
                                      const std::string& challenge,
                                      std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    // The challenge comes from prove_instance as hex digits, so it goes into the query without
    // escaping.
    const std::string url = "http://" + url_host(host) + ":" + std::to_string(port) +
                            "/v1/health?challenge=" + challenge;
    HealthReply reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Plain HTTP only, no proxy taken from the environment and no redirects, so the request goes
    // straight to the probed port; NOSIGNAL keeps curl's timeout from using signals.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) return std::nullopt;
    return reply;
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

std::optional<fs::path> newest_letter(const fs::path& outbox, const std::string& email,
                                      std::chrono::system_clock::time_point not_before) {
    // Trimmed and lower-cased as letter_recipient does, so case and stray spaces do not matter.
    const std::string wanted = common::ascii_lower(std::string(common::trim(email)));
    std::optional<fs::path> newest;
    // Names count whole milliseconds: a letter of the same millisecond as not_before counts.
    long long newest_time =
        std::chrono::duration_cast<std::chrono::milliseconds>(not_before.time_since_epoch())
            .count();
    // With the error_code form, a missing outbox or a failed step ends the loop quietly and
    // returns whatever was found so far. The default not_before is the epoch, so every well-named
    // letter counts.
    std::error_code error;
    for (fs::directory_iterator it(outbox, error), end; !error && it != end; it.increment(error)) {
        const long long stamp = letter_time(it->path());
        // Cheap name checks come first; a file is opened only when its stamp would beat the
        // current best. Example with not_before at 1000: "999-1.eml" is skipped, "1000-1.eml" is
        // kept, and "1005-1.eml" then replaces it.
        if (stamp < 0 || stamp < newest_time) continue;
        // Two letters of one millisecond: the later name wins, as the listing order is free.
        if (stamp == newest_time && newest && it->path().filename() < newest->filename()) continue;
        if (letter_recipient(it->path()) != wanted) continue;
        newest = it->path();
        newest_time = stamp;
    }
    return newest;
}

// Looks beside the executable first (with ".exe" on Windows), then searches PATH through
// QStandardPaths::findExecutable; an empty path means neither place had it.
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

fs::path service_data_dir(const LocalServiceOptions& options) {
    if (!options.data_dir.empty()) return options.data_dir;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return common::path_from_utf8(data.toStdString()) / SERVER_PROGRAM_NAME;
}

std::optional<InstanceInfo> read_instance(const fs::path& data_dir) {
    std::string text;
    // Any exception from read_all gives nullopt, the same as a malformed file.
    try {
        text = common::read_all(data_dir / common::INSTANCE_FILE_NAME);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and
    // so gives nullopt.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto port = value.find("port");
    const auto pid = value.find("pid");
    const auto key = value.find("key");
    // All three fields must exist with exact types: "port": "8765" given as a string is refused.
    if (port == value.end() || !port->is_number_integer() || pid == value.end() ||
        !pid->is_number_integer() || key == value.end() || !key->is_string()) {
        return std::nullopt;
    }
    InstanceInfo info{port->get<int>(), pid->get<long long>(), key->get<std::string>()};
    // Ports outside 1..65535 and keys shorter than 32 characters are refused before any probe uses
    // them.
    if (info.port <= 0 || info.port > 65535 || info.key.size() < 32) return std::nullopt;
    return info;
}

// The HMAC-SHA256 is keyed with the instance key over the text from common::instance_proof_text,
// so the proof depends on both the challenge and the port; toHex gives 64 lower-case digits.
std::string expected_proof(const std::string& key, const std::string& challenge, int port) {
    const std::string text = common::instance_proof_text(challenge, port);
    return QMessageAuthenticationCode::hash(QByteArray::fromStdString(text),
                                            QByteArray::fromStdString(key),
                                            QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

Probe prove_instance(const std::string& host, const InstanceInfo& instance,
                     std::chrono::milliseconds timeout) {
    // CHALLENGE_BYTES from the system's random generator, hex-encoded, so each probe asks a new
    // question and an earlier answer does not match it.
    QByteArray random(common::CHALLENGE_BYTES, Qt::Uninitialized);
    QRandomGenerator::system()->generate(random.begin(), random.end());
    const std::string challenge = random.toHex().toStdString();
    const auto reply = get_health(host, instance.port, challenge, timeout);
    // A 503 is still read: a service that proves its key but says it cannot serve is reported as
    // Unhealthy, not Unproven. Any other status, or no answer at all, is Unproven.
    if (!reply || (reply->status != 200 && reply->status != 503)) return Probe::Unproven;
    const auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (!body.is_object()) return Probe::Unproven;
    const auto proof = body.find("proof");
    if (proof == body.end() || !proof->is_string()) return Probe::Unproven;
    const std::string wanted = expected_proof(instance.key, challenge, instance.port);
    const std::string given = proof->get<std::string>();
    // Compared whole, whatever the first difference, so that timing tells a prober nothing.
    unsigned char difference = given.size() == wanted.size() ? 0 : 1;
    for (std::size_t i = 0; i < std::min(given.size(), wanted.size()); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ wanted[i]);
    }
    if (difference != 0) return Probe::Unproven;
    return reply->status == 200 ? Probe::Proven : Probe::Unhealthy;
}

}  // namespace kalvido::app
