// The service's HTTP interface: the five account requests and "/v1/process".
#include "http_service.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kalvido::server {
namespace {

using nlohmann::json;

const char* const NOT_SIGNED_IN = "Требуется вход: токен недействителен или истёк.";
const char* const BAD_REQUEST = "Некорректный запрос.";
const char* const NO_FILE = "В запросе нет файла (часть «file» формы multipart/form-data).";
const char* const TOO_LARGE = "Файл слишком большой: предел 64 МиБ.";
const char* const SEND_FAILED = "Не удалось отправить письмо с кодом. Попробуйте позже.";

// Extra words for the request's log line, set by the handler on the same thread.
thread_local std::string log_note;

// Every reply from this service is a JSON body with this content type, including errors.
void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void reply_detail(httplib::Response& res, int status, const std::string& detail) {
    reply(res, status, json{{"detail", detail}});
}

// The members of a JSON account request, all text; nothing when the body is not that.
std::optional<std::vector<std::string>> fields(const httplib::Request& req,
                                               std::initializer_list<const char*> names) {
    // Unlike json_fields in routes.cpp, only the named members must be strings. Other members of
    // any type are ignored.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    std::vector<std::string> out;
    for (const char* name : names) {
        const auto it = body.find(name);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        out.push_back(it->get<std::string>());
    }
    return out;
}

// UTC in the form 2000-01-01T00:00:00Z, 20 characters, which fits in buf. gmtime_s on Windows
// takes its arguments in the opposite order to gmtime_r.
std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The first seven characters are compared case-insensitively with "bearer " (the space included),
// and further spaces are skipped. "Bearer   abc" gives "abc"; "Bearer" alone, or any other scheme,
// gives an empty token.
std::string bearer_token(const httplib::Request& req) {
    const std::string value = req.get_header_value("Authorization");
    if (value.size() < 7) return {};
    std::string scheme = value.substr(0, 7);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "bearer ") return {};
    const auto start = value.find_first_not_of(' ', 7);
    return start == std::string::npos ? std::string() : value.substr(start);
}

}  // namespace

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// Only stores its arguments; no server exists until bind().
HttpService::HttpService(AccountStore& accounts, Mailer& mailer, ServiceOptions options,
                         std::function<void(const std::string&)> log)
    : accounts_(accounts), mailer_(mailer), options_(std::move(options)), log_(std::move(log)) {}

HttpService::~HttpService() {
    stop();
}

// TLS is chosen when either path is set, and then both are required. A non-loopback host without
// TLS throws before any server object or socket is created. Routes are installed before binding so
// no request can arrive unhandled. With port 0 the port the library picked is returned.
int HttpService::bind(const std::string& host, int port) {
    const bool tls = !options_.tls_cert.empty() || !options_.tls_key.empty();
    if (!tls && !is_loopback(host))
        throw std::runtime_error("listening on " + host +
                                 " needs --tls-cert and --tls-key: passwords must not cross a "
                                 "network in clear");
    if (tls) {
        if (options_.tls_cert.empty() || options_.tls_key.empty())
            throw std::runtime_error("TLS needs both --tls-cert and --tls-key");
        auto ssl = std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(),
                                                        options_.tls_key.c_str());
        if (!ssl->is_valid())
            throw std::runtime_error("cannot load the TLS certificate " + options_.tls_cert +
                                     " or its key");
        server_ = std::move(ssl);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    install_routes();
    if (port == 0) return server_->bind_to_any_port(host);
    return server_->bind_to_port(host, port) ? port : -1;
}

// Blocks until stop(), and does nothing when bind() never created a server.
void HttpService::run() {
    if (server_) server_->listen_after_bind();
}

// Also called from the destructor, and does nothing when no server was created.
void HttpService::stop() {
    if (server_) server_->stop();
}

void HttpService::install_routes() {
    httplib::Server& s = *server_;
    // Bodies over this limit are refused by the library with 413, and the error handler below then
    // gives them the TOO_LARGE detail.
    s.set_payload_max_length(MAX_REQUEST_BYTES);
    s.set_read_timeout(std::chrono::seconds(60));
    s.set_write_timeout(std::chrono::seconds(60));

    // The logger runs after the handler on the same thread, so it reads the thread_local log_note
    // that handler set. Clearing it keeps a note from reaching the next request served on that
    // thread.
    s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        // Method, path and status only: bodies and headers carry passwords, codes and tokens.
        std::string line = utc_now() + " " + req.remote_addr + " " + req.method + " " + req.path +
                           " " + std::to_string(res.status);
        if (!log_note.empty()) line += " " + log_note;
        log_note.clear();
        if (log_) log_(line);
    });
    // Responses that already carry a body, such as the handlers' own detail replies, are left as
    // they are. Only empty ones get a detail chosen by status, and unlisted 4xx codes fall back to
    // BAD_REQUEST.
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        std::string detail = BAD_REQUEST;
        if (res.status == 404) detail = "Нет такого запроса.";
        if (res.status == 413) detail = TOO_LARGE;
        if (res.status >= 500) detail = "Внутренняя ошибка сервиса.";
        reply_detail(res, res.status, detail);
    });
    // An exception escaping a handler becomes a 500. Only a fixed note is logged, not the
    // exception's text.
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            log_note = "internal error";
            reply_detail(res, 500, "Внутренняя ошибка сервиса.");
        });

    // Success answers an empty object; the outcome's value and note are not sent.
    auto outcome_reply = [](httplib::Response& res, const Outcome& out) {
        if (out.ok())
            reply(res, 200, json::object());
        else
            reply_detail(res, out.status, out.detail);
    };

    s.Post("/v1/login", [this](const httplib::Request& req, httplib::Response& res) {
        const auto f = fields(req, {"email", "password"});
        if (!f) return reply_detail(res, 400, BAD_REQUEST);
        // Missing or non-string fields were already answered with 400, so both indexes exist here.
        const Outcome out = accounts_.login((*f)[0], (*f)[1]);
        if (!out.ok()) return reply_detail(res, out.status, out.detail);
        reply(res, 200, json{{"token", out.value}, {"token_type", "bearer"}});
    });

    s.Post("/v1/register/start", [this, outcome_reply](const httplib::Request& req,
                                                       httplib::Response& res) {
        const auto f = fields(req, {"email"});
        if (!f) return reply_detail(res, 400, BAD_REQUEST);
        // On success the mail is sent inline before the reply. If send throws, the client gets 503
        // and the error text goes only into the log line.
        const Outcome out = accounts_.start_registration((*f)[0]);
        if (out.ok()) {
            try {
                mailer_.send({*normalise_email((*f)[0]), "Kalvido: код подтверждения",
                              "Здравствуйте!\n\nКод подтверждения регистрации: " + out.value +
                                  "\n\nКод действует 15 минут. Если вы не регистрировались, "
                                  "просто удалите это письмо.\n"});
            } catch (const std::exception& e) {
                log_note = e.what();
                return reply_detail(res, 503, SEND_FAILED);
            }
        }
        outcome_reply(res, out);
    });

    s.Post("/v1/register/confirm",
           [this, outcome_reply](const httplib::Request& req, httplib::Response& res) {
               const auto f = fields(req, {"email", "code", "password"});
               if (!f) return reply_detail(res, 400, BAD_REQUEST);
               outcome_reply(res, accounts_.confirm_registration((*f)[0], (*f)[1], (*f)[2]));
           });

    s.Post("/v1/password/reset/start",
           [this, outcome_reply](const httplib::Request& req, httplib::Response& res) {
               const auto f = fields(req, {"email"});
               if (!f) return reply_detail(res, 400, BAD_REQUEST);
               const Outcome out = accounts_.start_reset((*f)[0]);
               // An empty value means there is no code to send, so no mail goes out.
               if (out.ok() && !out.value.empty()) {
                   try {
                       mailer_.send({*normalise_email((*f)[0]), "Kalvido: сброс пароля",
                                     "Здравствуйте!\n\nКод для сброса пароля: " + out.value +
                                         "\n\nКод действует 15 минут. Если вы не просили сбросить "
                                         "пароль, просто удалите это письмо.\n"});
                   } catch (const std::exception& e) {
                       // Still the same answer as for an unknown address.
                       log_note = e.what();
                   }
               }
               // A successful outcome is answered as a plain Outcome{}. With the mail failure
               // swallowed above, the reply is the same whether a mail went out, failed, or was
               // never needed.
               outcome_reply(res, out.ok() ? Outcome{} : out);
           });

    s.Post("/v1/password/reset/confirm",
           [this, outcome_reply](const httplib::Request& req, httplib::Response& res) {
               const auto f = fields(req, {"email", "code", "password"});
               if (!f) return reply_detail(res, 400, BAD_REQUEST);
               outcome_reply(res, accounts_.confirm_reset((*f)[0], (*f)[1], (*f)[2]));
           });

    s.Post("/v1/process", [this](const httplib::Request& req, httplib::Response& res) {
        // The token is checked before the body's form, so a request without a valid token gets 401
        // even when it has no file.
        if (!accounts_.account_for_token(bearer_token(req)))
            return reply_detail(res, 401, NOT_SIGNED_IN);
        if (!req.is_multipart_form_data() || !req.has_file("file"))
            return reply_detail(res, 400, NO_FILE);
        const auto part = req.get_file_value("file");
        const auto start = std::chrono::steady_clock::now();
        // Recognition runs on the request's own thread, and its duration is measured around it
        // with steady_clock.
        const RecognitionResult result = recognise(part.content, options_.limits);
        json rows = json::array();
        for (const auto& row : result.rows) rows.push_back(row.to_json());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        // Only sizes, counts and flags go into the log line, never the file's content or the rows.
        log_note = std::to_string(part.content.size()) + " bytes, " + std::to_string(result.pages) +
                   " pages, " + std::to_string(rows.size()) + " rows, " +
                   std::to_string(result.unparsed_blocks) + " unparsed, " + std::to_string(ms) +
                   " ms" + (result.readable ? "" : ", unreadable") +
                   (result.cut_short ? ", limits reached" : "");
        // The readable and cut_short flags reach only the log line, not the client.
        reply(res, 200,
              json{{"rows", rows},
                   {"unparsed_blocks", result.unparsed_blocks},
                   {"pages", result.pages}});
    });
}

}  // namespace kalvido::server
