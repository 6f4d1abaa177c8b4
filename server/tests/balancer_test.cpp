// A node behind a balancer: the client address taken from a trusted balancer's
// "X-Forwarded-For" and from nobody else's, throttles and connection limits that see it,
// and the drain at SIGTERM (nothing new gets in, work in flight is finished or handed back).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client_address.h"
#include "http/http_service.h"
#include "server_fixture.h"
#include "service/api_client.h"

namespace kalvido::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace api = kalvido::api;

// Holds one parsed reply; value() asks nlohmann::json for a non-throwing parse, so a body that is
// not JSON gives a discarded value instead of an exception.
struct Answer {
    int status = -1;  // -1: closed without an answer
    std::string head;
    std::string body;
    json value() const { return json::parse(body, nullptr, false); }
};

// A reply must begin with "HTTP/1.1 " or status stays -1, so a connection closed with nothing read
// counts as no answer.
Answer parse_answer(const std::string& raw) {
    Answer out;
    if (raw.rfind("HTTP/1.1 ", 0) != 0) return out;
    // The status is the three characters after the 9-character prefix: "HTTP/1.1 503 Service
    // Unavailable" gives 503.
    out.status = std::stoi(raw.substr(9, 3));
    // With no blank line, substr(0, npos) keeps the whole text as head and the body stays empty.
    const auto end = raw.find("\r\n\r\n");
    out.head = raw.substr(0, end);
    if (end != std::string::npos) out.body = raw.substr(end + 4);
    return out;
}

// Each header in `extra` must end in "\r\n"; it lands after Content-Length and before the empty
// line that ends the head.
std::string login_text(const std::string& email, const std::string& password,
                       const std::string& extra = {}) {
    const std::string body = json{{"email", email}, {"password", password}}.dump();
    // Content-Length is the size of the dumped JSON, so the server reads exactly the credentials
    // and nothing more.
    return "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Builds a multipart upload with one part named "file" holding the single byte "x"; the boundary
// in the header must match the delimiters in the body.
std::string upload_text(const std::string& token) {
    const std::string body =
        "--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
        "Content-Type: image/png\r\n\r\nx\r\n--b0und--\r\n";
    return "POST /v1/process HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: multipart/form-data; boundary=b0und\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a connection of its own from `from`, closed after the answer.
Answer exchange(int port, const std::string& from, const std::string& request) {
    RawClient peer(port, from);
    const auto head_end = request.find("\r\n\r\n");
    // Connection: close goes in just before the blank line that ends the head, after the request's
    // own headers, so the server closes after answering and read_all can finish; the request must
    // contain "\r\n\r\n".
    peer.send(request.substr(0, head_end) + "\r\nConnection: close" + request.substr(head_end));
    return parse_answer(peer.read_all());
}

// Registers, confirms with the code the test mailer last recorded for this address, sets the
// password "123456", and returns what api::login gives back, which upload_text uses as the bearer
// token.
std::string registered(RunningService& service, const std::string& email) {
    api::HttpClient client;
    api::register_start(client, service.base_url(), email);
    api::register_confirm(client, service.base_url(), email, service.mailer().last_code(email),
                          "123456");
    return api::login(client, service.base_url(), email, "123456");
}

TEST(ClientAddress, OnlyATrustedBalancersEntryCounts) {
    // One single address, an IPv4 /24 and an IPv6 /32, with and without spaces after the commas.
    const auto trusted = TrustedProxies::parse("10.0.0.10, 192.168.5.0/24,2001:db8::/32");
    // Each row gives the connecting peer, the X-Forwarded-For header values in arrival order, and
    // the client expected; a port or anything unparsable makes the list unusable, while brackets
    // around an address are stripped.
    const struct {
        const char* peer;
        std::vector<std::string> header;
        const char* client;
    } cases[] = {
        // Not a balancer: whatever it writes is ignored.
        {"203.0.113.7", {"10.9.9.9"}, "203.0.113.7"},
        {"10.0.0.11", {"10.9.9.9"}, "10.0.0.11"},
        // The balancer's own entry is the right-most; what the client wrote stays left of it,
        // in the same header or in an earlier one.
        {"10.0.0.10", {"203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.10", {"1.2.3.4, 203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.10", {"1.2.3.4", "203.0.113.7"}, "203.0.113.7"},
        // Balancers in a row: trusted hops are skipped from the right.
        {"10.0.0.10", {"203.0.113.7, 192.168.5.20"}, "203.0.113.7"},
        {"::ffff:10.0.0.10", {"2001:db8::5, 2001:0db8:0:0::1"}, "2001:db8::5"},
        {"10.0.0.10", {"[2001:db9::7]"}, "2001:db9::7"},
        // Nothing usable: the last hop that can be believed.
        {"10.0.0.10", {}, "10.0.0.10"},
        {"10.0.0.10", {"unknown"}, "10.0.0.10"},
        {"10.0.0.10", {"1.2.3.4, 192.168.5.20, garbage"}, "10.0.0.10"},
        {"10.0.0.10", {"garbage, 192.168.5.20"}, "192.168.5.20"},
        {"10.0.0.10", {"203.0.113.7:5555"}, "10.0.0.10"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets around each header value let a failure show how the values were split across
        // headers.
        for (const auto& value : c.header) shown += "[" + value + "]";
        EXPECT_EQ(forwarded_client(c.peer, c.header, trusted), c.client) << c.peer << " " << shown;
    }
    EXPECT_EQ(forwarded_client("10.0.0.10", {"203.0.113.7"}, TrustedProxies()), "10.0.0.10")
        << "nobody is trusted unless named";

    // An octet above 255, prefixes beyond 32 or 128 bits, a host name, a trailing comma, and an
    // empty or negative prefix must each be rejected.
    for (const char* bad : {"10.0.0.300", "10.0.0.0/33", "example.org", "10.0.0.1,", "::1/129",
                            "10.0.0.1/", "10.0.0.1/-1"})
        EXPECT_THROW(TrustedProxies::parse(bad), std::invalid_argument) << bad;
    EXPECT_TRUE(TrustedProxies::parse("").empty());
    EXPECT_TRUE(TrustedProxies::parse("0.0.0.0/0").contains("198.51.100.1"));
    EXPECT_FALSE(TrustedProxies::parse("0.0.0.0/0").contains("2001:db8::1"));
}

class Balancer : public ::testing::Test {
protected:
    // Every test in this fixture trusts only the given list and allows four connections per client
    // address.
    static ServiceOptions behind(const char* trusted) {
        ServiceOptions options;
        options.trusted_proxies = TrustedProxies::parse(trusted);
        options.connections.max_per_client = 4;
        return options;
    }
};

TEST_F(Balancer, AForgedHeaderSpreadsNoTriesAndTheBalancersClientsAreThrottledApart) {
    RunningService service(behind("127.0.0.2"));
    service.freeze();
    registered(service, "owner@example.org");
    const int port = service.port();

    // A client that is no balancer names another address at every try: all five count
    // against its own, and the right password from there waits.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchange(port, "127.0.0.3",
                           login_text("owner@example.org", "wrong!",
                                      "X-Forwarded-For: 10.0.0." + std::to_string(i) + "\r\n"))
                      .status,
                  401);
    EXPECT_EQ(exchange(port, "127.0.0.3",
                       login_text("owner@example.org", "123456", "X-Forwarded-For: 10.0.0.99\r\n"))
                  .status,
              429);

    // Through the balancer: its clients' tries count for each of them. What a client wrote
    // itself comes first, the balancer's entry last.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(exchange(port, "127.0.0.2",
                           login_text("owner@example.org", "wrong!",
                                      "X-Forwarded-For: 10.0.0." + std::to_string(i) +
                                          "\r\nX-Forwarded-For: 198.51.100.1\r\n"))
                      .status,
                  401);
    EXPECT_EQ(
        exchange(port, "127.0.0.2",
                 login_text("owner@example.org", "123456", "X-Forwarded-For: 198.51.100.1\r\n"))
            .status,
        429);
    EXPECT_EQ(
        exchange(port, "127.0.0.2",
                 login_text("owner@example.org", "123456", "X-Forwarded-For: 198.51.100.2\r\n"))
            .status,
        200)
        << "another client of the same balancer is not held up";

    // The log names the real clients.
    int forged = 0, real = 0;
    for (const auto& line : service.log_lines()) {
        forged += line.find(" 10.0.0.") != std::string::npos;
        real += line.find(" 198.51.100.1 POST /v1/login 4") != std::string::npos;
    }
    EXPECT_EQ(forged, 0);
    EXPECT_EQ(real, 6);
}

TEST_F(Balancer, TheConnectionLimitHoldsForClientsButNotForTheBalancer) {
    RunningService service(behind("127.0.0.2"));
    const int port = service.port();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(port, "127.0.0.3"));
    for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
    // Gives the server time to accept and count the held connections before the limit is probed.
    std::this_thread::sleep_for(300ms);
    const std::string health = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    RawClient fifth(port, "127.0.0.3");
    fifth.send(health);
    // The server must close this fifth connection without a reply, which parse_answer reports as
    // -1.
    EXPECT_EQ(parse_answer(fifth.read_all()).status, -1) << "a fifth connection from one client";
    RawClient ninth(port, "127.0.0.2");
    ninth.send(health);
    EXPECT_EQ(parse_answer(ninth.read_all()).status, 200) << "the balancer's ninth";
}

TEST(Drain, WorkInFlightIsFinishedOrHandedBackAndNothingNewGetsIn) {
    ServiceOptions options;
    // Each scan takes 3 s and yields no report (422): one ends within the drain, the one
    // queued behind it cannot.
    options.recognition.command = {"/bin/sh", "-c", "exec sleep 3"};
    // With one worker the second upload must wait in the queue behind the first.
    options.recognition.workers = 1;
    RunningService service(options);
    const std::string token = registered(service, "drain@example.org");
    const int port = service.port();
    auto first = std::async(std::launch::async,
                            [&] { return exchange(port, "127.0.0.1", upload_text(token)); });
    // The pause lets the first upload take the worker before the second arrives.
    std::this_thread::sleep_for(300ms);
    auto second = std::async(std::launch::async,
                             [&] { return exchange(port, "127.0.0.1", upload_text(token)); });
    // Connections a balancer keeps open between requests.
    RawClient open_a(port), open_b(port), open_c(port);
    std::this_thread::sleep_for(300ms);

    // Timing starts just before the drain, roughly 0.6 s after the first scan began, so that scan
    // ends about 2.4 s into the drain and the queued one, needing 3 s more, would end near 5.4 s,
    // beyond the 3 s deadline.
    const auto start = Clock::now();
    // The drain runs on its own thread so the test can watch the service while it is draining.
    auto drained =
        std::async(std::launch::async, [&] { return service.http().drain(Clock::now() + 3s); });
    // Lets the drain begin before any probe is sent.
    std::this_thread::sleep_for(300ms);

    // A health check on an idle connection reports draining with 503 and closes the connection.
    open_a.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    const Answer health = parse_answer(open_a.read_all());
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.value().value("status", ""), "draining");
    EXPECT_NE(health.head.find("Connection: close"), std::string::npos) << health.head;

    RawClient late(port);
    EXPECT_FALSE(late.connected()) << "no new connection while draining";

    // A new upload on a connection that was already open is refused with 503 and told to retry
    // after 2 seconds.
    open_b.send(upload_text(token));
    const Answer handed = parse_answer(open_b.read_all());
    EXPECT_EQ(handed.status, 503);
    EXPECT_NE(handed.head.find("Retry-After: 2"), std::string::npos) << handed.head;
    EXPECT_EQ(handed.value().value("detail", ""),
              "Сервис останавливается. Повторите отправку позже.");

    // Login still works on an open connection, but the reply closes it.
    open_c.send(login_text("drain@example.org", "123456"));
    const Answer signed_in = parse_answer(open_c.read_all());
    EXPECT_EQ(signed_in.status, 200) << "account requests on open connections are served";
    EXPECT_NE(signed_in.head.find("Connection: close"), std::string::npos);

    const Answer finished = first.get();
    EXPECT_EQ(finished.status, 422) << "the scan being read is finished";
    const Answer queued = second.get();
    EXPECT_EQ(queued.status, 503) << queued.body;
    EXPECT_NE(queued.head.find("Retry-After: 2"), std::string::npos) << queued.head;
    EXPECT_EQ(drained.get(), 1);
    const auto took = Clock::now() - start;
    // The drain must not return before the scan in flight ends, and must return well before the
    // queued scan could have finished.
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 6s);
}

TEST(Drain, AnIdleServiceStopsAtOnceAndCanBeCutShort) {
    {
        // An idle service drains at once even with a 20 s deadline; the braces destroy it before
        // the second service starts.
        RunningService service;
        const auto start = Clock::now();
        EXPECT_EQ(service.http().drain(Clock::now() + 20s), 0);
        EXPECT_LT(Clock::now() - start, 2s);
    }
    ServiceOptions options;
    options.recognition.command = {"/bin/sh", "-c", "exec sleep 30"};
    options.recognition.workers = 1;
    RunningService service(options);
    const std::string token = registered(service, "cut@example.org");
    auto upload = std::async(std::launch::async, [&] {
        return exchange(service.port(), "127.0.0.1", upload_text(token));
    });
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    // The second argument cuts the drain short once it returns true, here after 1 s, long before
    // the 60 s deadline and the 30 s scan; the upload in flight is then answered with 503.
    EXPECT_EQ(service.http().drain(Clock::now() + 60s, [&] { return Clock::now() - start > 1s; }),
              1);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(upload.get().status, 503);
}

}  // namespace
}  // namespace kalvido::server::testing
