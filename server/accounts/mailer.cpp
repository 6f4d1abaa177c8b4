// Delivery of confirmation codes: by SMTP, or into an outbox folder for a local install.
#include "accounts/mailer.h"

#include <curl/curl.h>
#include <sodium.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "accounts/private_files.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/time_text.h"

namespace kalvido::server {
namespace {

// Turns a code message into an RFC 5322 text with CRLF line ends, a UTF-8 subject and an 8bit
// body. `OutboxMailer` writes that text into a private file in a folder. `SmtpMailer` uploads it
// through libcurl with TLS required, feeding curl from an in-memory buffer. `read_smtp_secrets`
// fills the SMTP user and password from a key=value file. `base64` encodes the subject for its
// encoded-word.
std::string base64(const std::string& s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL that sodium writes; resizing to the C-string
    // length drops it.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

}  // namespace

std::string rfc5322_date(std::time_t when) {
    // Names spelled out here: strftime's %a and %b follow the process's locale.
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The layout fixes the positions: the weekday digit is at 0, the month at 2–3, the day at 5–6,
    // and the year and time from 8 on.
    const std::string numbers = common::time_text(when, "%w %m %d %Y %H:%M:%S", common::Zone::Utc);
    const int day = numbers[0] - '0';
    const int month = std::stoi(numbers.substr(2, 2));
    // `%m` runs from 01 to 12, so month "07" selects `MONTHS[6]`, "Jul"; weekday digit 3 selects
    // "Wed".
    return std::string(DAYS[day]) + ", " + numbers.substr(5, 2) + " " + MONTHS[month - 1] + " " +
           numbers.substr(8) + " +0000";
}

std::string format_message(const std::string& from, const MailMessage& message) {
    // 8bit rather than base64 keeps the code readable in an outbox file; the lines are short.
    std::string body;
    for (char c : message.body) {
        // A CR is inserted only before an LF not already preceded by one, so "a\nb" becomes
        // "a\r\nb" and "a\r\nb" stays as it is.
        if (c == '\n' && (body.empty() || body.back() != '\r')) body += '\r';
        body += c;
    }
    return "Date: " + rfc5322_date(std::time(nullptr)) + "\r\nFrom: " + from +
           "\r\nTo: " + message.to + "\r\nSubject: =?UTF-8?B?" + base64(message.subject) +
           "?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n" +
           body;
}

OutboxMailer::OutboxMailer(std::filesystem::path folder,
                           std::function<void(const std::string&)> notice)
    : folder_(std::move(folder)), notice_(std::move(notice)) {}

void OutboxMailer::send(const MailMessage& message) {
    // The messages carry codes: the folder and its files are the owner's alone.
    make_private_folder(folder_);
    const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The millisecond stamp plus a random number below a million makes clashes between two
    // messages in the same millisecond unlikely.
    const auto file = folder_ / (std::to_string(stamp) + "-" +
                                 std::to_string(randombytes_uniform(1000000)) + ".eml");
    write_private_file(file, format_message("kalvido-server@localhost", message));
    if (notice_)
        notice_("Письмо для " + message.to + " сохранено в файл: " + common::path_to_utf8(file));
}

void read_smtp_secrets(const std::filesystem::path& file, SmtpSettings& settings) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read the SMTP secrets file " + common::path_to_utf8(file));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Lines without '=' are skipped, as are lines whose trimmed text starts with '#'.
        if (eq == std::string::npos || common::trim(line).rfind('#', 0) == 0) continue;
        const std::string key(common::trim(line.substr(0, eq)));
        const std::string value(common::trim(line.substr(eq + 1)));
        // Other keys are ignored; a repeated key keeps its last value.
        if (key == "user") settings.user = value;
        if (key == "password") settings.password = value;
    }
}

SmtpMailer::SmtpMailer(SmtpSettings settings) : settings_(std::move(settings)) {}

namespace {
struct Upload {
    std::string data;
    std::size_t pos = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    // libcurl calls this repeatedly; each call copies at most the buffer's size, and returning 0
    // once `pos` reaches the end ends the upload.
    const std::size_t n = std::min(size * count, up->data.size() - up->pos);
    std::copy_n(up->data.data() + up->pos, n, buffer);
    up->pos += n;
    return n;
}
}  // namespace

void SmtpMailer::send(const MailMessage& message) {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("libcurl cannot start");
    Upload upload{format_message(settings_.from, message)};
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + message.to + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, settings_.url.c_str());
    // `CURLUSESSL_ALL` makes the transfer fail rather than go on unencrypted.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Without a user, no credentials are sent.
    if (!settings_.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + settings_.from + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    // With these limits a send gives up within a minute, which `MailQueue::LEASE` relies on.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    const CURLcode rc = curl_easy_perform(curl);
    // The list and the handle are freed before any throw, so a failed send leaks neither.
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("SMTP delivery failed: ") + curl_easy_strerror(rc));
}

}  // namespace kalvido::server
