// Client of the recognition service: six requests over libcurl, their wire format and error kinds.
#include "service/api_client.h"

#include "service/api_client_detail.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <curl/curl.h>

#include "common/net.h"
#include "common/text.h"

namespace kalvido::api {

namespace {

// Sent as the User-Agent of every request.
constexpr const char* USER_AGENT = "Kalvido";

// Runs curl_global_init once per process. std::call_once makes callers that arrive together wait
// until the first call is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Used for the wait in time-out messages: 30.0 prints as "30" and 2.5 as "2.5".
std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// Turns seconds into milliseconds of at least 1: 2.5 gives 2500, and 0.0004 or any value below
// 0.001 gives 1.
long milliseconds(double seconds) {
    return std::max(1L, static_cast<long>(seconds * 1000.0));
}

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }

    // Returns "" both when the part is absent and when the call fails. check_service_url reads an
    // empty port as no port.
    std::string get(CURLUPart what) const {
        char* part = nullptr;
        if (curl_url_get(handle, what, &part, 0) != CURLUE_OK || part == nullptr) {
            return {};
        }
        std::string out(part);
        curl_free(part);
        return out;
    }
};

// What the service answered: status and body.
struct Reply {
    // Stays 0 when no response arrived.
    long status = 0;
    std::string body;
    // Set only when libcurl reports a positive value.
    std::optional<double> retry_after;  // seconds, from a "Retry-After" header
};

// Tracks progress in both directions; a transfer that moves no byte for the time-out is aborted.
struct StallTimer {
    // The stall limit, equal to the request's time-out.
    std::chrono::steady_clock::duration limit;
    // Starts when the timer is built, so waiting for the first byte counts against the limit too.
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    // Tells post() that the abort was a stall, so it reports a time-out rather than a plain
    // failure.
    bool fired = false;
    // Null means the request cannot be cancelled.
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
};

// Cancellation is checked before the stall test, so it wins. Any change in either byte count
// restarts the clock. A nonzero return makes libcurl abort. Example: with a 30 s limit and the
// upload count stuck from second 10, the first call at or after second 40 sets `fired` and aborts.
int on_progress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* timer = static_cast<StallTimer*>(data);
    if (timer->cancel && timer->cancel->load()) {
        timer->cancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (down != timer->last_down || up != timer->last_up) {
        timer->last_down = down;
        timer->last_up = up;
        timer->last_move = now;
        return 0;
    }
    if (now - timer->last_move >= timer->limit) {
        timer->fired = true;
        return 1;
    }
    return 0;
}

// Appends each chunk to the reply body. Returning the full count tells libcurl all of it was
// taken.
size_t on_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

// The easy handle is created on first use and kept between requests, so its connection can be
// reused. After close() the next request makes a new handle.
struct HttpClient::Impl {
    CURL* curl = nullptr;

    // Throws ServiceFailure when libcurl cannot make a handle.
    CURL* handle() {
        if (curl == nullptr) {
            global_init();
            curl = curl_easy_init();
            if (curl == nullptr) {
                throw ServiceFailure("не удалось создать HTTP-клиент");
            }
        }
        return curl;
    }

    void close() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
            curl = nullptr;
        }
    }

    ~Impl() { close(); }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    global_init();
}

HttpClient::~HttpClient() = default;

void HttpClient::close() {
    impl_->close();
}

// Account calls use the first value and uploads the second. Each serves both as the connect
// time-out and as the stall limit.
void HttpClient::set_timeouts(double account_seconds, double upload_seconds) {
    account_timeout_ = account_seconds;
    upload_timeout_ = upload_seconds;
}

const std::string& default_server_url() {
    static const std::string url = KALVIDO_DEFAULT_SERVER_URL;
    return url;
}

namespace {

// The service's URL for a path, refused unless it is HTTPS, or HTTP to this machine.
struct ServiceUrl {
    CurlUrl parsed;
    bool loopback = false;
};

void check_service_url(ServiceUrl& target, const std::string& base_url, const std::string& path) {
    std::string url = base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    if (curl_url_set(target.parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw ServiceFailure("неверный адрес сервиса", 0, "неверный адрес сервиса");
    }
    const std::string scheme = common::ascii_lower(target.parsed.get(CURLUPART_SCHEME));
    const std::string host = target.parsed.get(CURLUPART_HOST);
    target.loopback = common::is_loopback_host(host);
    if (scheme != "https" && scheme != "http") {
        const std::string text = "неверный адрес сервиса: нужен https://";
        throw ServiceFailure(text, 0, text);
    }
    // A password must never cross a network in clear; plain HTTP is left to local services.
    if (scheme == "http" && !target.loopback) {
        // The message shows only scheme, host and port, never the path or anything else of the
        // URL.
        std::string shown = "http://" + host;
        const std::string port = target.parsed.get(CURLUPART_PORT);
        if (!port.empty()) shown += ":" + port;
        const std::string text = "Сервис должен работать по HTTPS: " + shown;
        throw ServiceFailure(text, 0, text);
    }
}

// Owners of what a request attaches to the handle, freed however the call ends.
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeFree {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;
using MimeBody = std::unique_ptr<curl_mime, MimeFree>;

// libcurl leaves the old list intact when an append fails. Ownership moves only after success, and
// release() before reset() keeps a returned head that equals the old one from being freed.
void add_header(HeaderList& headers, const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw ServiceFailure("не хватает памяти для запроса");
    headers.release();
    headers.reset(grown);
}

// Protocols, certificates, proxy, progress watch and the reply sink: all but the body.
void set_transport_options(CURL* curl, const HttpClient& client, const ServiceUrl& target,
                           StallTimer& timer, char* error_text, std::string& body, double timeout) {
    // libcurl uses the parsed URL handle, so `target` must live until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_CURLU, target.parsed.handle);
#if LIBCURL_VERSION_NUM >= 0x075500
    // Only HTTP and HTTPS, with redirects off, so no reply can send the request and its password
    // or token to another address. The version test picks the string form on libcurl versions that
    // have it.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The peer's certificate and its host name are both checked.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!client.ca_file().empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, client.ca_file().c_str());
#ifdef _WIN32
    // Trust the certificates of the Windows store, as the rest of the system does.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // A proxy must not stand between the program and a service on this machine.
    if (target.loopback) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Time-outs then work without signals, which threads require.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    // libcurl writes into this buffer during the transfer; it is post()'s local array, valid until
    // then.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // Only the connect phase has a fixed limit, since there is no total time-out. A long upload
    // runs as long as bytes keep moving, which the progress callback enabled below watches.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeout));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &timer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
}

// The body is sent from the caller's string, so it must live until the transfer ends. The size is
// given explicitly, so no terminating zero is needed.
void set_json_body(CURL* curl, HeaderList& headers, const std::string& json) {
    add_header(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
}

}  // namespace

// One request-reply exchange on the client's handle.
struct Exchange {
    // Either a JSON body or a multipart upload.
    struct Upload {
        // Points at the caller's data, which must outlive post().
        const std::string* bytes;
        const std::string* filename;
        const std::string* token;
    };

    // The URL is checked before the handle is touched, so an invalid address fails before any
    // network use. A non-null json_body is used; otherwise the upload is.
    static Reply post(HttpClient& client, const std::string& base_url, const std::string& path,
                      const std::string* json_body, const Upload* upload, double timeout,
                      const std::string* bearer = nullptr) {
        ServiceUrl target;
        check_service_url(target, base_url, path);
        CURL* curl = client.impl_->handle();
        // Reset keeps the live connection, so consecutive calls reuse it.
        curl_easy_reset(curl);

        Reply reply;
        char error_text[CURL_ERROR_SIZE] = {0};
        // The stall limit equals the time-out.
        StallTimer timer{std::chrono::milliseconds(milliseconds(timeout))};
        timer.cancel = client.cancel_flag();
        set_transport_options(curl, client, target, timer, error_text, reply.body, timeout);
        HeaderList headers;
        MimeBody mime;
        add_header(headers, "Accept: application/json");
        // Without this libcurl holds large uploads back for a second waiting for "100 Continue".
        add_header(headers, "Expect:");
        // Only logout passes a bearer here; uploads add their token in attach_upload.
        if (bearer != nullptr) add_header(headers, "Authorization: Bearer " + *bearer);
        if (json_body != nullptr) {
            set_json_body(curl, headers, *json_body);
        } else {
            mime = attach_upload(curl, headers, *upload);
        }
        // Set after the body, so the Content-Type header from set_json_body is included.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

        const CURLcode code = curl_easy_perform(curl);
        // Read even after a failed transfer, when it stays 0 if nothing arrived.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_off_t retry_after = -1;
        if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
            retry_after > 0) {  // 0 also when there was no such header
            reply.retry_after = static_cast<double>(retry_after);
        }
        // Nothing that outlives this call may stay attached to the reused handle.
        curl_easy_reset(curl);

        // Cancellation is reported first. A stall or libcurl's own time-out becomes RetryLater
        // TimedOut, naming the path. Other failures become RetryLater NoConnection or
        // ServiceFailure, according to passes_by_itself.
        if (code != CURLE_OK) {
            if (timer.cancelled) throw ServiceFailure("запрос прерван: слежение остановлено");
            if (timer.fired || code == CURLE_OPERATION_TIMEDOUT) {
                throw RetryLater("сервис не передаёт данных дольше " + seconds_text(timeout) +
                                     " с (" + path + ")",
                                 RetryLater::Reason::TimedOut);
            }
            // The error buffer names the host and the system's reason; never a header or a body.
            const std::string text =
                std::string("ошибка соединения с сервисом: ") +
                (error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
            if (passes_by_itself(code)) throw RetryLater(text, RetryLater::Reason::NoConnection);
            throw ServiceFailure(text);
        }
        return reply;
    }

    // Transport failures that say nothing about the request: the service is not there now.
    static bool passes_by_itself(CURLcode code) {
        switch (code) {
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
                return true;
            default:
                return false;
        }
    }

    // Builds one part named "file", with its content type taken from the file name's extension,
    // and attaches the token header.
    static MimeBody attach_upload(CURL* curl, HeaderList& headers, const Upload& upload) {
        add_header(headers, "Authorization: Bearer " + *upload.token);
        MimeBody mime(curl_mime_init(curl));
        if (!mime) throw ServiceFailure("не хватает памяти для запроса");
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, "file");
        curl_mime_filename(part, upload.filename->c_str());
        curl_mime_type(part, content_type_for(*upload.filename).c_str());
        curl_mime_data(part, upload.bytes->data(), upload.bytes->size());
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
        return mime;
    }
};

namespace {

// The service's own explanation of a failed request, when its reply carries a "detail":
// on one line and bounded, as it goes into a log line.
std::string said_by_service(const std::string& body) {
    // Returns "" unless the body is a JSON object with a "detail" key. Tabs and line ends become
    // spaces. Text over 500 bytes is cut, stepping back over continuation bytes: if byte 500 is
    // the second byte of a two-byte letter, the cut falls at 499 and "…" follows.
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value.contains("detail")) return {};
    std::string said = detail::_detail(body);
    for (char& c : said) {
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    constexpr size_t LONGEST = 500;
    if (said.size() > LONGEST) {
        size_t cut = LONGEST;
        // Never in the middle of a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) --cut;
        said = said.substr(0, cut) + "…";
    }
    return std::string(common::trim(said));
}

// Gives, for example, "HTTP 404 on /v1/process", in the message's own language, followed by the
// service's detail when it gave one.
std::string status_failure(const Reply& reply, const std::string& path) {
    std::string text = "сервис ответил HTTP " + std::to_string(reply.status) + " на " + path;
    const std::string said = said_by_service(reply.body);
    if (!said.empty()) text += ": " + said;
    return text;
}

// Shared steps after the exchange: named statuses to typed errors, anything else not 2xx fails.
void check_status(const Reply& reply, const std::string& path, std::initializer_list<long> auth,
                  std::initializer_list<long> refused) {
    // Auth statuses are tested first, then refused ones, and only then is 2xx accepted. 429 and
    // 503 mean Overloaded, 408 TimedOut and other 5xx Unavailable, each with Retry-After. Any
    // other status is a ServiceFailure. register_start lists 429 as refused, so there it raises
    // RegisterError, not RetryLater.
    if (std::find(auth.begin(), auth.end(), reply.status) != auth.end()) {
        throw AuthError(detail::_detail(reply.body));
    }
    if (std::find(refused.begin(), refused.end(), reply.status) != refused.end()) {
        throw RegisterError(detail::_detail(reply.body));
    }
    if (reply.status >= 200 && reply.status <= 299) return;
    const std::string text = status_failure(reply, path);
    std::string said = said_by_service(reply.body);
    if (reply.status == 429 || reply.status == 503) {
        throw RetryLater(text, RetryLater::Reason::Overloaded, reply.status, std::move(said),
                         reply.retry_after);
    }
    if (reply.status == 408) {
        throw RetryLater(text, RetryLater::Reason::TimedOut, reply.status, std::move(said),
                         reply.retry_after);
    }
    if (reply.status >= 500 && reply.status <= 599) {
        throw RetryLater(text, RetryLater::Reason::Unavailable, reply.status, std::move(said),
                         reply.retry_after);
    }
    throw ServiceFailure(text, reply.status, std::move(said));
}

// Parses without exceptions. Invalid JSON and any value that is not an object both become
// ServiceFailure.
nlohmann::json json_object(const Reply& reply, const std::string& path) {
    nlohmann::json value = nlohmann::json::parse(reply.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        throw ServiceFailure("ответ сервиса на " + path + " не является объектом JSON",
                             reply.status, "ответ сервиса не читается");
    }
    return value;
}

// Posts with the account time-out and checks the status with no auth statuses; the reply body is
// not read.
void account_call(HttpClient& client, const std::string& base_url, const std::string& path,
                  const nlohmann::ordered_json& body, std::initializer_list<long> refused) {
    const std::string text = body.dump();
    const Reply reply =
        Exchange::post(client, base_url, path, &text, nullptr, client.account_timeout());
    check_status(reply, path, {}, refused);
}

}  // namespace

// A 401 becomes AuthError. A 2xx reply must hold a non-empty string "token", or ServiceFailure is
// thrown.
std::string login(HttpClient& client, const std::string& base_url, const std::string& email,
                  const std::string& password) {
    const std::string path = "/v1/login";
    nlohmann::ordered_json body;
    body["email"] = email;
    body["password"] = password;
    const std::string text = body.dump();
    const Reply reply =
        Exchange::post(client, base_url, path, &text, nullptr, client.account_timeout());
    check_status(reply, path, {401}, {});
    const nlohmann::json value = json_object(reply, path);
    auto token = value.find("token");
    if (token == value.end() || !token->is_string() || token->get<std::string>().empty()) {
        throw ServiceFailure("в ответе сервиса на " + path + " нет токена", reply.status,
                             "в ответе сервиса нет токена");
    }
    return token->get<std::string>();
}

// Both 400 and 429 become RegisterError, carrying the service's detail.
void register_start(HttpClient& client, const std::string& base_url, const std::string& email) {
    nlohmann::ordered_json body;
    body["email"] = email;
    account_call(client, base_url, "/v1/register/start", body, {400, 429});
}

void register_confirm(HttpClient& client, const std::string& base_url, const std::string& email,
                      const std::string& code, const std::string& password) {
    nlohmann::ordered_json body;
    body["email"] = email;
    body["code"] = code;
    body["password"] = password;
    account_call(client, base_url, "/v1/register/confirm", body, {400});
}

// Only 429 is refused here; a 400 falls through to a plain ServiceFailure.
void reset_password_start(HttpClient& client, const std::string& base_url,
                          const std::string& email) {
    nlohmann::ordered_json body;
    body["email"] = email;
    account_call(client, base_url, "/v1/password/reset/start", body, {429});
}

void reset_password_confirm(HttpClient& client, const std::string& base_url,
                            const std::string& email, const std::string& code,
                            const std::string& password) {
    nlohmann::ordered_json body;
    body["email"] = email;
    body["code"] = code;
    body["password"] = password;
    account_call(client, base_url, "/v1/password/reset/confirm", body, {400});
}

// Sends an empty JSON object with the token as bearer; a 401 becomes AuthError.
void logout(HttpClient& client, const std::string& base_url, const std::string& token) {
    const std::string path = "/v1/logout";
    const std::string text = "{}";
    const Reply reply =
        Exchange::post(client, base_url, path, &text, nullptr, client.account_timeout(), &token);
    check_status(reply, path, {401}, {});
}

// Uses the upload time-out. The reply must be a JSON object, which is returned whole.
nlohmann::json process_file(HttpClient& client, const std::string& base_url,
                            const std::string& token, const std::string& file_bytes,
                            const std::string& filename) {
    const std::string path = "/v1/process";
    const Exchange::Upload upload{&file_bytes, &filename, &token};
    const Reply reply =
        Exchange::post(client, base_url, path, nullptr, &upload, client.upload_timeout());
    check_status(reply, path, {401}, {});
    return json_object(reply, path);
}

namespace {

// Strings are returned as they are and other values serialized: 42 gives "42".
std::string text_of(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// Falls back to the whole body when it is not an object or has no "detail". An array is joined
// with "; ", taking each item's "msg" where there is one: [{"msg":"a"},"b"] gives "a; b", and []
// gives "".
std::string detail::_detail(const std::string& body) {
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return body;
    }
    auto detail = value.find("detail");
    if (detail == value.end()) {
        return body;
    }
    if (!detail->is_array()) {
        return text_of(*detail);
    }
    std::string message;
    bool first = true;
    for (const auto& item : *detail) {
        if (!first) {
            message += "; ";
        }
        first = false;
        if (item.is_object() && item.contains("msg")) {
            message += text_of(item["msg"]);
        } else {
            message += text_of(item);
        }
    }
    return message;
}

// Takes the text from the last dot, in lower case: "photo.JPEG" gives image/jpeg. No dot or an
// unlisted extension gives application/octet-stream.
std::string content_type_for(const std::string& filename) {
    const auto dot = filename.find_last_of('.');
    const std::string ext =
        dot == std::string::npos ? std::string() : common::ascii_lower(filename.substr(dot));
    if (ext == ".pdf") {
        return "application/pdf";
    }
    if (ext == ".jpg" || ext == ".jpeg") {
        return "image/jpeg";
    }
    if (ext == ".png") {
        return "image/png";
    }
    if (ext == ".tif" || ext == ".tiff") {
        return "image/tiff";
    }
    if (ext == ".bmp") {
        return "image/bmp";
    }
    return "application/octet-stream";
}

}  // namespace kalvido::api
