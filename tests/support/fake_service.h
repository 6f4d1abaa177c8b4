// A loopback stand-in for the recognition service: scripted replies and a record of requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace kalvido::testing {

// One reply of the fake service.
struct FakeReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    // Extra reply headers, e.g. {"Location", "..."} for a redirect.
    std::vector<std::pair<std::string, std::string>> headers;
    // Wait before anything of the reply is sent.
    std::chrono::milliseconds delay{0};
    // Send the headers and the first half of the body, then go quiet this long.
    std::chrono::milliseconds stall{0};

    static FakeReply json(int status, const nlohmann::json& body);
    static FakeReply text(int status, std::string body);
};

struct FakePart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string bytes;
};

// One request as it arrived.
struct FakeRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::json json;  // the body parsed when it is JSON, null otherwise
    std::vector<FakePart> parts;
    int remote_port = -1;  // tells apart connections of one client

    // First value of a header (name in any case), empty when absent.
    std::string header(const std::string& name) const;
    const FakePart* part(const std::string& name) const;
};

// Runs on 127.0.0.1 on a port the system picks, on a thread of its own, until destroyed.
// Defaults: "/v1/login" 200 {"token":"tok-1"}, "/v1/process" 200 {"rows":[],"unparsed_blocks":0},
// any other path 200 {}. Destroy clients first: a connection still open holds destruction up to 2
// s.
class FakeService {
public:
    // Consulted first for every request; std::nullopt falls through to the scripted replies.
    using Handler = std::function<std::optional<FakeReply>(const FakeRequest&)>;

    FakeService();
    // On the given loopback port (a service that comes back where it was).
    explicit FakeService(int port);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    // The reply for every request to `path` (after any queued ones are used up).
    void set_reply(const std::string& path, FakeReply reply);
    // A one-time reply for the next request to `path`; queued replies go out in order.
    void queue_reply(const std::string& path, FakeReply reply);
    void set_handler(Handler handler);

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(const std::string& path) const;
    std::size_t count(const std::string& path) const;
    void clear_requests();
    // Waits until at least `n` requests in all have arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    FakeReply reply_for(const FakeRequest& request);
    // Sleeps up to `duration`, cut short when the service stops; false when stopping.
    bool pause(std::chrono::milliseconds duration) const;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, FakeReply> replies_;
    std::map<std::string, std::deque<FakeReply>> queued_;
    Handler handler_;
    std::vector<FakeRequest> requests_;
};

}  // namespace kalvido::testing
