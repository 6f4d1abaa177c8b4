// Delivery of confirmation codes: by SMTP, or into an outbox folder for a local install.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kalvido::server {

struct MailMessage {
    std::string to;
    std::string subject;  // UTF-8
    std::string body;     // UTF-8 plain text
};

// The Date header's value for `when`: "Tue, 15 Dec 2026 10:00:00 +0000", English names and
// UTC whatever the locale.
std::string rfc5322_date(std::time_t when);

class Mailer {
public:
    virtual ~Mailer() = default;
    // Throws std::runtime_error when the message could not be handed over.
    virtual void send(const MailMessage& message) = 0;
};

// Writes each message as a .eml file into `folder` and reports the file through `notice`
// (the service's console), so that whoever runs a local service can read the code.
class OutboxMailer : public Mailer {
public:
    OutboxMailer(std::filesystem::path folder, std::function<void(const std::string&)> notice);
    void send(const MailMessage& message) override;

private:
    std::filesystem::path folder_;
    std::function<void(const std::string&)> notice_;
};

struct SmtpSettings {
    std::string url;       // "smtps://mail.example.org:465" or "smtp://mail.example.org:587"
    std::string from;      // sender address
    std::string user;      // from the secrets file
    std::string password;  // from the secrets file; never logged
};

// Reads "user = …" and "password = …" lines; throws std::runtime_error when unreadable.
void read_smtp_secrets(const std::filesystem::path& file, SmtpSettings& settings);

// Sends through a mail server with libcurl; plain smtp:// URLs are upgraded with STARTTLS
// and refused without it, so that the account password never travels in clear.
class SmtpMailer : public Mailer {
public:
    explicit SmtpMailer(SmtpSettings settings);
    void send(const MailMessage& message) override;

private:
    SmtpSettings settings_;
};

// The whole RFC 5322 message, with the subject encoded for non-ASCII text.
std::string format_message(const std::string& from, const MailMessage& message);

}  // namespace kalvido::server
