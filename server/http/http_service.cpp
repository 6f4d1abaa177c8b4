// The service's HTTP interface on libmicrohttpd. Every check that needs only the headers
// (route, method, encoding, declared size, content type, bearer token) runs before one byte
// of the body is read; bodies are counted against their route's limit while they arrive,
// whatever the framing, and a connection whose body was not read whole is closed.
#include "http/http_service.h"

#include <microhttpd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#define SHUT_RDWR SD_BOTH
#else
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "accounts/store_db.h"
#include "common/net.h"
#include "common/text.h"
#include "common/time_text.h"

namespace kalvido::server {
namespace {

using nlohmann::json;

const char* const NOT_SIGNED_IN = "Требуется вход: токен недействителен или истёк.";
const char* const BAD_REQUEST = "Некорректный запрос.";
const char* const NO_FILE = "В запросе нет файла (часть «file» формы multipart/form-data).";
const char* const FILE_TOO_LARGE = "Файл слишком большой: предел 64 МиБ.";
const char* const BODY_TOO_LARGE = "Запрос слишком большой.";
const char* const ENCODED = "Сжатые запросы не принимаются.";
const char* const NO_SUCH_REQUEST = "Нет такого запроса.";
const char* const POST_ONLY = "Этот запрос принимается только методом POST.";
const char* const GET_ONLY = "Этот запрос принимается только методом GET.";
const char* const BUSY = "Сервис перегружен. Повторите позже.";
const char* const INTERNAL = "Внутренняя ошибка сервиса.";
const char* const STORAGE =
    "Сервис не может сохранить данные (нет места на диске или нет доступа к базе). "
    "Повторите позже.";
const char* const BAD_FRAMING =
    "Некорректный запрос: длина тела указана противоречиво (Content-Length и "
    "Transfer-Encoding).";
const char* const UPLOADS_FULL =
    "Сервис перегружен: память для приёма файлов занята. Повторите отправку позже.";
const char* const DRAINING = "Сервис останавливается. Повторите отправку позже.";
// Seconds a client handed back by a draining node waits: the balancer sends the next try
// to another node at once.
const int DRAIN_RETRY_AFTER = 2;
const char* const ACCOUNT_UPLOADS_FULL =
    "Слишком много файлов этой учётной записи принимается одновременно. Повторите отправку "
    "позже.";

// TLS 1.2 only with forward secrecy (ECDHE) and authenticated encryption (AEAD); TLS 1.3
// has nothing else.
const char* const TLS_PRIORITIES =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD";

std::string utc_now() {
    return common::time_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ", common::Zone::Utc);
}

std::string header(MHD_Connection* c, const char* name) {
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return value ? value : "";
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(const std::string& value) {
    std::string type = value.substr(0, value.find(';'));
    const auto first = type.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
    return common::ascii_lower(type);
}

std::string bearer_token(MHD_Connection* c) {
    const std::string value = header(c, "Authorization");
    if (value.size() < 7 || media_type(value.substr(0, 6)) != "bearer" || value[6] != ' ')
        return {};
    const auto start = value.find_first_not_of(' ', 7);
    return start == std::string::npos ? std::string() : value.substr(start);
}

std::string numeric_host(const sockaddr* addr) {
    if (!addr) return "?";
    const socklen_t size = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    char host[NI_MAXHOST] = "?";
    getnameinfo(addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    return canonical_address(host).value_or(host);
}

// The address of the connection's other end: the client, or a balancer in front of it.
std::string peer_address(MHD_Connection* c) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? numeric_host(info->client_addr) : "?";
}

// Every value of the header `name` (lower case) the request carries, in the order they came.
std::vector<std::string> header_values(MHD_Connection* c, const std::string& name) {
    struct Wanted {
        const std::string& name;
        std::vector<std::string> values;
    } wanted{name, {}};
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            auto& w = *static_cast<Wanted*>(cls);
            if (key && common::ascii_lower(key) == w.name) w.values.push_back(value ? value : "");
            return MHD_YES;
        },
        &wanted);
    return wanted.values;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof()) text.clear();
    return text;
}

// One request between its headers and its answer.
struct RequestState {
    const Route* route = nullptr;
    std::string method;
    std::size_t received = 0;  // body bytes so far, as they came off the wire
    std::size_t reserved = 0;  // of the service's upload memory
    std::string body;          // JSON routes
    std::string file;          // uploads: the part "file"
    bool file_seen = false;
    bool file_done = false;  // a second part "file" is ignored
    bool malformed = false;
    bool discard = false;  // over the limit by little: read, dropped, answered 413
    std::int64_t account = 0;
    std::string token;
    MHD_PostProcessor* post = nullptr;

    ~RequestState() {
        if (post) MHD_destroy_post_processor(post);
    }
};

}  // namespace

struct HttpService::Glue {
    // The client the request comes from, as every throttle and limit must see it.
    static std::string client_address(HttpService& self, MHD_Connection* c) {
        const std::string peer = peer_address(c);
        if (self.options_.trusted_proxies.empty()) return peer;
        return forwarded_client(peer, header_values(c, "x-forwarded-for"),
                                self.options_.trusted_proxies);
    }

    static MHD_Result accept_policy(void* cls, const sockaddr* addr, socklen_t) {
        return static_cast<HttpService*>(cls)->admit(numeric_host(addr)) ? MHD_YES : MHD_NO;
    }

    static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char* data, size_t* size, void** slot) {
        auto* self = static_cast<HttpService*>(cls);
        auto* state = static_cast<RequestState*>(*slot);
        if (!state) return begin_request(*self, c, url, method, slot);
        if (*size > 0) return take_body(*self, c, url, *state, data, size);
        return finish(*self, c, url, *state);
    }

    static void connection_event(void* cls, MHD_Connection* c, void**,
                                 MHD_ConnectionNotificationCode event) {
        auto* self = static_cast<HttpService*>(cls);
        std::lock_guard lock(self->watch_mutex_);
        if (event == MHD_CONNECTION_NOTIFY_CLOSED) {
            self->watched_.erase(c);
            return;
        }
        const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!info) return;
        self->watched_[c] = {static_cast<std::uintptr_t>(info->connect_fd),
                             peer_address(c),
                             std::chrono::steady_clock::now(),
                             true,
                             false,
                             0};
        self->shed_when_crowded(c);
    }

    static void completed(void* cls, MHD_Connection* c, void** slot, MHD_RequestTerminationCode) {
        auto* self = static_cast<HttpService*>(cls);
        // The next request on this connection has the same deadline.
        self->watch(c, Phase::waiting);
        auto* state = static_cast<RequestState*>(*slot);
        if (!state) return;
        self->upload_memory_.give_back(state->account, state->reserved);
        delete state;
        --self->in_flight_;
        *slot = nullptr;
    }

    static MHD_Result take_file(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                                const char*, const char* data, uint64_t off, size_t size) {
        auto* state = static_cast<RequestState*>(cls);
        if (!key || std::string(key) != "file" || state->file_done) return MHD_YES;
        if (state->file_seen && off != state->file.size()) {
            state->file_done = true;  // another part of the same name
            return MHD_YES;
        }
        state->file_seen = true;
        // Grown by halves at most, so what it holds stays close to what was counted.
        if (state->file.size() + size > state->file.capacity())
            state->file.reserve(std::max(state->file.size() + size,
                                         state->file.capacity() + state->file.capacity() / 2));
        state->file.append(data, size);
        return MHD_YES;
    }

    static void library_log(void* cls, const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        static_cast<HttpService*>(cls)->log("kalvido-server: " + escape_for_log(line));
    }

    static MHD_Result answer(HttpService& self, MHD_Connection* c, const std::string& method,
                             const char* url, const Reply& reply, bool close) {
        const std::string text = reply.body.dump(-1, ' ', false, json::error_handler_t::replace);
        MHD_Response* response = MHD_create_response_from_buffer(
            text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                "application/json; charset=utf-8");
        // A draining node takes no further requests on any connection.
        if (close || self.draining_)
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        if (reply.retry_after > 0)
            MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                    std::to_string(reply.retry_after).c_str());
        const MHD_Result queued =
            MHD_queue_response(c, static_cast<unsigned>(reply.status), response);
        MHD_destroy_response(response);
        // A balancer or the desktop program asks for the health every few seconds: only a
        // refusal is worth a line.
        if (reply.status == 200 && std::string(url) == HEALTH_PATH) return queued;
        // Method, path and status only: bodies and headers carry passwords, codes and tokens.
        std::string line = utc_now() + " " + client_address(self, c) + " " +
                           escape_for_log(method) + " " + escape_for_log(url) + " " +
                           std::to_string(reply.status);
        if (!reply.note.empty()) line += " " + escape_for_log(reply.note);
        self.log(line);
        return queued;
    }

    // The checks that need only the headers; a refusal is answered before the body is read.
    static std::optional<Reply> check_headers(HttpService& self, MHD_Connection* c,
                                              const Route* route, const std::string& method,
                                              RequestState& state) {
        if (!route) return detail_reply(404, NO_SUCH_REQUEST);
        if (method != MHD_HTTP_METHOD_POST) return detail_reply(405, POST_ONLY);
        // A length beside a transfer coding, or two lengths, is read one way here and
        // another by a proxy in front: refused, and the connection closed.
        if (!ambiguous_framing(c).empty())
            return detail_reply(400, BAD_FRAMING, ambiguous_framing(c));
        // Only plain bytes are taken: a body that inflates is a body of unknown size.
        const std::string framing =
            common::ascii_lower(header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING));
        if (!header(c, MHD_HTTP_HEADER_CONTENT_ENCODING).empty() ||
            (!framing.empty() && framing != "chunked"))
            return detail_reply(415, ENCODED, "encoded body refused");
        const bool upload = route->kind == BodyKind::upload;
        state.token = bearer_token(c);
        if (route->kind != BodyKind::json_fields) {
            const auto account = self.accounts_.account_for_token(state.token);
            if (!account) return detail_reply(401, NOT_SIGNED_IN);
            state.account = *account;
        }
        const std::string length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
        const auto announced = std::strtoull(length.c_str(), nullptr, 10);
        if (announced > 2 * route->body_limit)
            return detail_reply(413, upload ? FILE_TOO_LARGE : BODY_TOO_LARGE,
                                length + " bytes announced");
        // A little over the limit is read and dropped, so that clients that send the whole
        // body before they read an answer still see the 413.
        if (announced > route->body_limit) {
            state.discard = true;
            return std::nullopt;
        }
        if (route->kind == BodyKind::session) return std::nullopt;
        const std::string type = media_type(header(c, MHD_HTTP_HEADER_CONTENT_TYPE));
        if (!upload)
            return type == "application/json" ? std::nullopt
                                              : std::optional(detail_reply(400, BAD_REQUEST));
        if (type != "multipart/form-data") return detail_reply(400, NO_FILE);
        // An announced body is counted whole before it arrives, and held in one piece.
        if (announced > 0) {
            if (auto refused = take_upload_memory(self, state, announced)) return refused;
            state.file.reserve(announced);
        }
        state.post = MHD_create_post_processor(c, 64 * 1024, &take_file, &state);
        if (!state.post) return detail_reply(400, NO_FILE);
        return std::nullopt;
    }

    // The one GET route: no body, no account, answered at once.
    static MHD_Result answer_health(HttpService& self, MHD_Connection* c, const char* url,
                                    const char* method) {
        const bool body_follows = !header(c, MHD_HTTP_HEADER_CONTENT_LENGTH).empty() ||
                                  !header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
        if (std::string(method) != MHD_HTTP_METHOD_GET)
            return answer(self, c, method, url, detail_reply(405, GET_ONLY), body_follows);
        const char* challenge = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "challenge");
        return answer(self, c, method, url,
                      health_reply(self.health_, self.draining_, self.options_.instance_key,
                                   self.port_, challenge),
                      body_follows);
    }

    static MHD_Result begin_request(HttpService& self, MHD_Connection* c, const char* url,
                                    const char* method, void** slot) {
        if (std::string(url) == HEALTH_PATH) return answer_health(self, c, url, method);
        auto state = std::make_unique<RequestState>();
        state->route = find_route(url);
        state->method = method;
        auto refusal = check_headers(self, c, state->route, state->method, *state);
        // An upload that arrives while the node drains could not be read before it stops:
        // handed back at once, for the balancer to send to another node.
        if (!refusal && self.draining_ && state->route->kind == BodyKind::upload) {
            refusal = detail_reply(503, DRAINING, "service draining");
            refusal->retry_after = DRAIN_RETRY_AFTER;
        }
        if (refusal) {
            const bool body_follows = !header(c, MHD_HTTP_HEADER_CONTENT_LENGTH).empty() ||
                                      !header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
            return answer(self, c, method, url, *refusal, body_follows);
        }
        // An upload may take its time once its head is in, at its minimum rate; an account
        // request must be whole by the deadline.
        if (state->route->kind == BodyKind::upload) self.watch(c, Phase::uploading);
        ++self.in_flight_;
        *slot = state.release();
        return MHD_YES;
    }

    static MHD_Result take_body(HttpService& self, MHD_Connection* c, const char* url,
                                RequestState& state, const char* data, size_t* size) {
        const std::size_t n = *size;
        *size = 0;
        state.received += n;
        if (state.discard && state.received <= 2 * state.route->body_limit) return MHD_YES;
        // No answer can be queued while a body arrives: the connection is closed instead.
        if (state.received > state.route->body_limit) {
            self.log(utc_now() + " " + client_address(self, c) + " " + state.method + " " +
                     escape_for_log(url) + " body over " + std::to_string(state.route->body_limit) +
                     " bytes, connection closed");
            return MHD_NO;
        }
        if (state.route->kind != BodyKind::upload) {
            if (state.route->kind == BodyKind::json_fields) state.body.append(data, n);
            return MHD_YES;
        }
        self.count_upload(c, n);
        if (!state.malformed && MHD_post_process(state.post, data, n) != MHD_YES)
            state.malformed = true;
        // What the file really holds is counted, whatever the framing announced.
        const std::size_t holds = state.file.capacity() + 64 * 1024;
        if (holds > state.reserved) {
            if (auto refused = take_upload_memory(self, state, holds - state.reserved)) {
                self.log(utc_now() + " " + client_address(self, c) + " " + state.method + " " +
                         escape_for_log(url) + " " + refused->note + ", connection closed");
                return MHD_NO;
            }
        }
        return MHD_YES;
    }

    // Takes upload memory for the request, or the refusal to answer.
    static std::optional<Reply> take_upload_memory(HttpService& self, RequestState& state,
                                                   std::size_t bytes) {
        switch (self.upload_memory_.take(state.account, bytes)) {
            case UploadMemory::Refusal::none:
                state.reserved += bytes;
                return std::nullopt;
            case UploadMemory::Refusal::account_full:
                return detail_reply(503, ACCOUNT_UPLOADS_FULL, "account's upload memory full");
            case UploadMemory::Refusal::service_full:
                break;
        }
        return detail_reply(503, UPLOADS_FULL, "upload memory full");
    }

    // What makes the body's length ambiguous, for the log; empty when nothing does.
    static std::string ambiguous_framing(MHD_Connection* c) {
        const auto lengths = header_values(c, "content-length");
        if (!lengths.empty() && !header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty())
            return "Content-Length with Transfer-Encoding";
        if (lengths.size() > 1) return "several Content-Length headers";
        return {};
    }

    static MHD_Result finish(HttpService& self, MHD_Connection* c, const char* url,
                             RequestState& state) {
        self.watch(c, Phase::answering);
        Request request;
        request.client = client_address(self, c);
        Reply reply;
        const bool upload = state.route->kind == BodyKind::upload;
        if (state.discard)
            return answer(self, c, state.method, url,
                          detail_reply(413, upload ? FILE_TOO_LARGE : BODY_TOO_LARGE,
                                       std::to_string(state.received) + " bytes dropped"),
                          true);
        request.token = state.token;
        request.account = state.account;
        if (state.route->kind == BodyKind::json_fields) {
            auto fields = json_fields(state.body, state.route->fields);
            if (!fields)
                return answer(self, c, state.method, url, detail_reply(400, BAD_REQUEST), false);
            request.fields = std::move(*fields);
        } else if (upload) {
            if (state.malformed || !state.file_seen)
                return answer(self, c, state.method, url, detail_reply(400, NO_FILE), false);
            request.file = std::move(state.file);
        }
        try {
            reply = state.route->handle(self.parts_, request);
        } catch (const StorageError& e) {
            // A full disk or a read-only database: worth another try later, and the cause
            // goes to the log.
            reply = detail_reply(503, STORAGE, std::string("storage error: ") + e.what());
        } catch (const std::exception& e) {
            reply = detail_reply(500, INTERNAL, std::string("internal error: ") + e.what());
        }
        // Handed back by a draining node: another node takes it.
        if (self.draining_ && reply.status == 503) reply.retry_after = DRAIN_RETRY_AFTER;
        return answer(self, c, state.method, url, reply, false);
    }
};

std::string escape_for_log(const std::string& text) {
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // C1 controls (U+0080 to U+009F, NEL among them), which some viewers take for
            // line ends.
            out += "\\u00";
            out += HEX[next >> 4];
            out += HEX[next & 15];
            ++i;
        } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
            out += third == 0xA8 ? "\\u2028" : "\\u2029";  // line and paragraph separators
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

HttpService::HttpService(AccountStore& accounts, Mailer& mailer, ServiceOptions options,
                         std::function<void(const std::string&)> log)
    : accounts_(accounts),
      options_(std::move(options)),
      log_(std::move(log)),
      mail_(accounts, mailer, log_),
      recognition_(options_.recognition),
      parts_{accounts_, mail_, recognition_, options_.mail},
      health_(parts_),
      upload_memory_(options_.connections.upload_memory,
                     options_.connections.upload_memory_per_account) {}

HttpService::~HttpService() {
    stop();
}

void HttpService::log(const std::string& line) const {
    if (log_) log_(line);
}

void HttpService::log_event(const std::string& client, const std::string& what) const {
    log(utc_now() + " " + client + " " + what);
}

int HttpService::bind(const std::string& host, int port) {
    const bool tls = !options_.tls_cert.empty() || !options_.tls_key.empty();
    if (!tls && !common::is_loopback_host(host))
        throw std::runtime_error("listening on " + host +
                                 " needs --tls-cert and --tls-key: passwords must not cross a "
                                 "network in clear");
    if (tls) {
        if (options_.tls_cert.empty() || options_.tls_key.empty())
            throw std::runtime_error("TLS needs both --tls-cert and --tls-key");
        tls_cert_pem_ = read_file(options_.tls_cert);
        tls_key_pem_ = read_file(options_.tls_key);
        if (tls_cert_pem_.empty() || tls_key_pem_.empty())
            throw std::runtime_error("cannot load the TLS certificate " + options_.tls_cert +
                                     " or its key");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string name = host == "[::1]" ? "::1" : host;
    if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return -1;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);

    const ConnectionLimits& limits = options_.connections;
    // ITC: the listening socket can be given up while connections are served (drain).
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                     MHD_USE_POLL | MHD_USE_ERROR_LOG | MHD_USE_ITC;
    if (found->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
    if (tls) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Glue::library_log), this},
        {MHD_OPTION_SOCK_ADDR, 0, found->ai_addr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idle_timeout.count()),
         nullptr},
        // The per-client limit is the accept policy's, which knows the trusted balancers.
        {MHD_OPTION_CONNECTION_LIMIT, limits.max_connections, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.memory_per_connection),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Glue::completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Glue::connection_event), this},
        // The library's own strict reading of requests (no white space before a colon, no
        // bare line feeds and the like).
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, tls_cert_pem_.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, tls_key_pem_.data()});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(TLS_PRIORITIES)});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, &Glue::accept_policy, this, &Glue::access, this,
                               MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!daemon_) return -1;
    watcher_ = std::thread([this] { cut_late_requests(); });
    const auto* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : port;
    return port_;
}

void HttpService::run() {
    std::unique_lock lock(run_mutex_);
    stopped_.wait(lock, [&] { return stopping_; });
}

void HttpService::stop() {
    {
        std::lock_guard lock(run_mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    {
        std::lock_guard lock(watch_mutex_);
        watch_stop_ = true;
    }
    watch_wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    // Waiting uploads are answered first, so that no connection thread holds the daemon,
    // and those answers (503, to be sent again) get a moment to leave before the
    // connections close.
    recognition_.stop();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (in_flight_ > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (daemon_) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    stopped_.notify_all();
}

int HttpService::drain(std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& cut_short) {
    if (!daemon_ || draining_.exchange(true)) {
        stop();
        return 0;
    }
    // From here on connections are refused, not left waiting in the listening queue, so
    // that a balancer sends them to another node at once.
    const MHD_socket listening = MHD_quiesce_daemon(daemon_);
    if (listening != MHD_INVALID_SOCKET) ::shutdown(listening, SHUT_RDWR);
    log("kalvido-server: draining, " + std::to_string(in_flight_.load()) + " requests in flight");
    while (in_flight_ > 0 && std::chrono::steady_clock::now() < deadline &&
           !(cut_short && cut_short()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int left = in_flight_.load();
    if (left > 0)
        log("kalvido-server: " + std::to_string(left) +
            " requests still in flight at the end of the drain; uploads among them are "
            "answered 503");
    stop();
    // Only now, as the library asks: a connection thread might still have used it.
    if (listening != MHD_INVALID_SOCKET) {
#ifdef _WIN32
        ::closesocket(listening);
#else
        ::close(listening);
#endif
    }
    return left;
}

bool HttpService::admit(const std::string& peer) {
    if (options_.trusted_proxies.contains(peer)) return true;
    std::lock_guard lock(watch_mutex_);
    int open = 0;
    for (const auto& entry : watched_)
        if (entry.second.client == peer) ++open;
    return open < options_.connections.max_per_client;
}

}  // namespace kalvido::server
