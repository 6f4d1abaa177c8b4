// A loopback stand-in for the recognition service: scripted replies and a record of requests.
#include "support/fake_service.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <httplib.h>
#ifndef _WIN32
#include <netinet/tcp.h>
#endif

namespace kalvido::testing {

namespace {

// Each byte is passed to tolower as unsigned char, so non-ASCII bytes never reach it as negative
// values; recording and lookup both use this, which makes header() case-blind.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The body is parsed with exceptions turned off; a body that is not JSON, including an empty one,
// comes back discarded and is stored as null, so tests can check json.is_null().
FakeRequest record_of(const httplib::Request& req) {
    FakeRequest out;
    out.method = req.method;
    out.path = req.path;
    for (const auto& [name, value] : req.headers) {
        out.headers.emplace(lower(name), value);
    }
    out.body = req.body;
    out.json = nlohmann::json::parse(req.body, nullptr, false);
    if (out.json.is_discarded()) {
        out.json = nullptr;
    }
    for (const auto& [name, file] : req.files) {
        out.parts.push_back({file.name, file.filename, file.content_type, file.content});
    }
    out.remote_port = req.remote_port;
    return out;
}

// The two known paths get canned success replies; any other path gets FakeReply{}, i.e. 200 with
// "{}" as application/json.
FakeReply default_reply(const std::string& path) {
    if (path == "/v1/login") {
        return FakeReply::json(200, {{"token", "tok-1"}});
    }
    if (path == "/v1/process") {
        return FakeReply::json(200, {{"rows", nlohmann::json::array()}, {"unparsed_blocks", 0}});
    }
    return FakeReply{};
}

}  // namespace

// The JSON is dumped compactly, and the content type stays the struct's default of
// application/json.
FakeReply FakeReply::json(int status, const nlohmann::json& body) {
    FakeReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

FakeReply FakeReply::text(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain; charset=utf-8";
    return reply;
}

// Returns an empty string when the header is absent, so a header present with an empty value looks
// the same as a missing one.
std::string FakeRequest::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// Returns the first part with that name by linear search; the pointer refers into parts and lives
// as long as this request object.
const FakePart* FakeRequest::part(const std::string& name) const {
    for (const auto& p : parts) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

// Port 0 makes the other constructor let the system choose a port.
FakeService::FakeService() : FakeService(0) {}

FakeService::FakeService(int port) : server_(std::make_unique<httplib::Server>()) {
    // Every request is recorded and answered by reply_for first; the delay then runs before any
    // header is set, and when the service stops during it, the handler returns without filling in
    // the response.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        FakeRequest request = record_of(req);
        FakeReply reply = reply_for(request);
        if (!pause(reply.delay)) {
            return;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
            res.set_header(name, value);
        }
        if (reply.stall.count() == 0) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        // A stalled body goes out through a content provider that is called again after this
        // handler has returned, so the body and the stall flag are shared pointers. For a 10-byte
        // body, half is 5: the call at offset 0 writes 5 bytes, and the call at offset 5 pauses
        // once for the stall and then writes the remaining 5.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        auto stalled = std::make_shared<bool>(false);
        const std::size_t half = body->size() / 2;
        const auto stall = reply.stall;
        res.set_content_provider(body->size(), reply.content_type,
                                 [this, body, stalled, half, stall](std::size_t offset, std::size_t,
                                                                    httplib::DataSink& sink) {
                                     if (offset < half) {
                                         return sink.write(body->data() + offset, half - offset);
                                     }
                                     if (!*stalled) {
                                         *stalled = true;
                                         if (!pause(stall)) {
                                             // Returning false aborts the stream, so a stopping
                                             // service does not wait out the whole stall.
                                             return false;
                                         }
                                     }
                                     return sink.write(body->data() + offset,
                                                       body->size() - offset);
                                 });
    };
    // The pattern ".*" routes every path of these five methods to the one handler.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);

    // Replies go out in two writes (head, body); without this each waits on a delayed ACK.
    server_->set_socket_options([](socket_t sock) {
        int on = 1;
        // SO_REUSEADDR lets a new service bind a port that a previous one has just released, which
        // is what FakeService(int) needs; the char cast suits the Windows signature of setsockopt.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    });
    // A short keep-alive wait bounds how long destruction waits for a client that is still open.
    server_->set_keep_alive_timeout(2);
    // A high request count per connection lets one client keep a single connection, so remote_port
    // stays the same across its requests.
    server_->set_keep_alive_max_count(1000);
    // A given port either binds exactly or yields -1; either failure throws before the server
    // thread exists, so no thread is left behind.
    if (port > 0) {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
    }
    if (port_ <= 0) {
        throw std::runtime_error("fake service: cannot bind a loopback port");
    }
    // The loop runs on its own thread until stop() is called from the destructor.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the loop runs; wait so that destruction cannot hang.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// stopping_ is set under the lock and waiters are notified first, so any pause in a delay or stall
// wakes and gives up; only then is the server stopped and its thread joined.
FakeService::~FakeService() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string FakeService::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::set_reply(const std::string& path, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier fixed reply for the path.
    replies_[path] = std::move(reply);
}

void FakeService::queue_reply(const std::string& path, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[path].push_back(std::move(reply));
}

void FakeService::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

// Returns a copy taken under the lock, so the caller can iterate over it while the server keeps
// recording.
std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<FakeRequest> FakeService::requests_to(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FakeRequest> out;
    std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
                 [&](const FakeRequest& r) { return r.path == path; });
    return out;
}

std::size_t FakeService::count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        requests_.begin(), requests_.end(), [&](const FakeRequest& r) { return r.path == path; }));
}

void FakeService::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Counts requests to all paths; reply_for notifies after each one it records, and the call returns
// true at once if enough have already arrived.
bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The reply is chosen in this order: the handler, then the path's queue, then its fixed reply,
// then the default. The handler is copied under the lock, so set_handler can run concurrently
// without replacing it mid-call.
FakeReply FakeService::reply_for(const FakeRequest& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    changed_.notify_all();
    // The hook runs unlocked so that it may call back into this object.
    if (handler) {
        if (auto reply = handler(request)) {
            return *reply;
        }
    }
    // Queuing A and B and setting C for one path gives A, then B, then C for every later request.
    std::lock_guard<std::mutex> lock(mutex_);
    auto queued = queued_.find(request.path);
    if (queued != queued_.end() && !queued->second.empty()) {
        FakeReply reply = std::move(queued->second.front());
        queued->second.pop_front();
        return reply;
    }
    auto set = replies_.find(request.path);
    return set != replies_.end() ? set->second : default_reply(request.path);
}

// changed_ is also notified for every new request; the predicate re-checks stopping_, so those
// wake-ups go back to waiting, and the call returns false as soon as stopping_ is set.
bool FakeService::pause(std::chrono::milliseconds duration) const {
    if (duration.count() <= 0) {
        return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

}  // namespace kalvido::testing
