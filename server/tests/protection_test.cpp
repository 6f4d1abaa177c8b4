// What the service holds up against: slow and oversized requests, guessing, floods of mail,
// scans that crash or hang their worker, a full queue, forged log lines.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "server_fixture.h"
#include "service/api_client.h"

namespace kalvido::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace api = kalvido::api;
using Clock = std::chrono::steady_clock;

// Builds a request head that ends in the blank line; each header in `extra` must end with CRLF.
// Connection: close lets read_all end once the service has answered and closed.
std::string post_head(const std::string& path, const std::string& extra) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
           "\r\n";
}

class Protection : public ::testing::Test {
protected:
    // With a 2 s idle timeout, a connection that sends nothing is cut within seconds, well inside
    // the test's time limits.
    static ServiceOptions quick_options() {
        ServiceOptions options;
        options.connections.idle_timeout = 2s;
        return options;
    }
    // Registers with the code the test mailer captured, then signs in and returns the token. Later
    // sign-ins in these tests rely on the password "123456" set here.
    std::string signed_in(RunningService& service, const std::string& email) {
        api::register_start(client, service.base_url(), email);
        api::register_confirm(client, service.base_url(), email, service.mailer().last_code(email),
                              "123456");
        return api::login(client, service.base_url(), email, "123456");
    }
    api::HttpClient client;
};

TEST_F(Protection, SilentAndDrippingClientsAreCutAndOthersAreServed) {
    RunningService service(quick_options());
    RawClient silent(service.port());
    RawClient dripping(service.port());
    ASSERT_TRUE(silent.connected() && dripping.connected());
    silent.send("POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // No such account exists, so an AuthError shows the service answered while the half-sent
    // request still held its own connection.
    EXPECT_THROW(api::login(client, service.base_url(), "a@example.org", "123456"), api::AuthError);
    const auto start = Clock::now();
    // A byte every half second never lets the connection fall silent.
    std::thread drip([&] {
        // Sixteen bytes at 500 ms apart would take 8 s, past the 7 s allowed below. The cut must
        // therefore come while bytes are still arriving. The loop stops early once a send fails.
        for (int i = 0; i < 16 && dripping.send("X"); ++i) std::this_thread::sleep_for(500ms);
    });
    silent.read_all();
    EXPECT_TRUE(silent.closed());
    dripping.read_all();
    EXPECT_TRUE(dripping.closed());
    EXPECT_LT(Clock::now() - start, 7s);
    drip.join();
}

TEST_F(Protection, BodiesBeyondTheirRouteAreRefused) {
    RunningService service(quick_options());
    struct Case {
        const char* what;
        std::string request;
        // An empty string must equal the first 12 characters of an empty reply.
        const char* status;  // empty: closed without an answer
    };
    const std::string nested = R"({"email":["a@b.cd"],"password":"123456"})";
    // The chunk size is hex, so each chunk is 4096 bytes of '['. Four chunks make 16 KiB, far past
    // the route's 4 KiB.
    const std::string chunk = "1000\r\n" + std::string(0x1000, '[') + "\r\n";
    std::string chunked;
    for (int i = 0; i < 4; ++i) chunked += chunk;
    const Case cases[] = {
        {"announced beyond 4 KiB",
         post_head("/v1/login", "Content-Type: application/json\r\nContent-Length: 67108864\r\n"),
         "HTTP/1.1 413"},
        {"chunked beyond 4 KiB",
         post_head("/v1/login",
                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
             chunked,
         ""},
        {"compressed",
         post_head("/v1/login",
                   "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                   "Content-Length: 20\r\n"),
         "HTTP/1.1 415"},
        {"compressed by its transfer coding",
         post_head("/v1/login",
                   "Content-Type: application/json\r\n"
                   "Transfer-Encoding: gzip, chunked\r\n"),
         "HTTP/1.1 415"},
        {"upload without a token, body not sent",
         post_head("/v1/process",
                   "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 60000000\r\n"),
         "HTTP/1.1 401"},
        {"nested JSON",
         post_head("/v1/login", "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(nested.size()) + "\r\n") +
             nested,
         "HTTP/1.1 400"},
    };
    // Several cases send only a head and never the body, so the answer must come from the headers
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient raw(service.port());
        raw.send(c.request);
        const auto start = Clock::now();
        const std::string reply = raw.read_all();
        // Under 2 s, which is the idle timeout: the refusal cannot come from waiting the
        // connection out.
        EXPECT_LT(Clock::now() - start, 2s) << reply;
        // "HTTP/1.1 413" is exactly 12 characters, the status line up to its code.
        EXPECT_EQ(reply.substr(0, 12), c.status) << reply;
    }
}

TEST_F(Protection, NoSmuggledRequestAndNoForgedLogLine) {
    RunningService service(quick_options());
    // A refused body is never read as the next request.
    RawClient raw(service.port());
    // A complete request to an unknown route, sent as the body of a login request with a refused
    // content type. If it were parsed as a second request, a 404 would appear.
    const std::string inner = post_head("/v1/nothing", "Content-Length: 0\r\n");
    raw.send(post_head("/v1/login", "Content-Type: text/plain\r\nContent-Length: " +
                                        std::to_string(inner.size()) + "\r\n") +
             inner);
    const std::string reply = raw.read_all();
    EXPECT_EQ(reply.find("404"), std::string::npos) << reply;

    httplib::Client http("127.0.0.1", service.port());
    // The path holds an encoded newline followed by text shaped like a whole log line.
    http.Post("/v1/lo%0A2026-01-01T00:00:00Z 10.0.0.1 POST /v1/login 200", "{}",
              "application/json");
    const auto lines = service.log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // The newline is kept inside the one line, written as the escape \x0a.
        return line.find("/v1/lo\\x0a2026-01-01") != std::string::npos;
    }));
    for (const auto& line : lines) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // No line may start with the forged timestamp.
        EXPECT_NE(line.rfind("2026-01-01", 0), 0u) << line;
    }
}

TEST_F(Protection, SignInFailuresAreThrottledPerAccountAndPerClient) {
    RunningService service;
    const std::string url = service.base_url();
    signed_in(service, "t@example.org");
    // Five wrong passwords on one account start the pause.
    for (int i = 0; i < 5; ++i)
        EXPECT_THROW(api::login(client, url, "t@example.org", "wrong!"), api::AuthError);
    // Even the right password waits now, and the answer says how long.
    httplib::Client raw("127.0.0.1", service.port());
    const auto paused = raw.Post("/v1/login", R"({"email":"t@example.org","password":"123456"})",
                                 "application/json");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->status, 429);
    EXPECT_NE(paused->body.find("Попробуйте снова через 1 с."), std::string::npos) << paused->body;
    // Moves the service's own clock past the 1 s pause without sleeping.
    service.advance(2s);
    EXPECT_NO_THROW(api::login(client, url, "t@example.org", "123456"));

    // Guesses spread over many accounts are held up by the client's address, for every
    // account it never signed in to; the account that signed in from here keeps its way in.
    api::register_start(client, url, "s@example.org");
    api::register_confirm(client, url, "s@example.org", service.mailer().last_code("s@example.org"),
                          "123456");
    // Twenty failures from this client, each on a different account that does not exist.
    for (int i = 0; i < 20; ++i)
        EXPECT_THROW(api::login(client, url, "u" + std::to_string(i) + "@example.org", "x"),
                     api::AuthError);
    // A ServiceFailure, not an AuthError: the right password is held up, not judged wrong.
    EXPECT_THROW(api::login(client, url, "s@example.org", "123456"), api::ServiceFailure);
    EXPECT_NO_THROW(api::login(client, url, "t@example.org", "123456"));
    // Sixteen minutes of service clock lift the hold on this client.
    service.advance(16min);
    EXPECT_NO_THROW(api::login(client, url, "s@example.org", "123456"));
}

TEST_F(Protection, AccountRequestsTellNothingAndMailIsCapped) {
    ServiceOptions options;
    // signed_in below sends the first of these two messages.
    options.mail.per_client_per_hour = 2;
    RunningService service(options);
    const std::string url = service.base_url();
    signed_in(service, "known@example.org");
    // A junk address leaves nothing behind, so asking again is not "too soon".
    api::reset_password_start(client, url, "no address");
    EXPECT_NO_THROW(api::reset_password_start(client, url, "no address"));
    api::register_start(client, url, "new@example.org");  // the second message this hour
    try {
        // A third message in the hour must be refused.
        api::register_start(client, url, "other@example.org");
        FAIL() << "mail cap not applied";
    } catch (const api::RegisterError& e) {
        EXPECT_NE(std::string(e.what()).find("Попробуйте через час"), std::string::npos);
    }
    // A full hour later the per-client count allows mail again.
    service.advance(1h);
    EXPECT_NO_THROW(api::register_start(client, url, "other@example.org"));
}

TEST_F(Protection, ACrashingOrHangingWorkerCostsOneAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> command;
        const char* detail;
    };
    // The shell kills itself with SIGSEGV. In the other case exec makes the shell become sleep, so
    // stopping it stops the sleep too.
    const Case cases[] = {
        {"crash",
         {"/bin/sh", "-c", "kill -SEGV $$"},
         "Скан не удалось прочитать: разбор файла завершился сбоем."},
        {"hang",
         {"/bin/sh", "-c", "exec sleep 30"},
         "Скан не удалось прочитать: разбор не уложился в 1 с и был прерван."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceOptions options;
        options.recognition.command = c.command;
        options.recognition.scan_deadline = 1s;
        RunningService service(options);
        const std::string token = signed_in(service, "crash@example.org");
        const auto start = Clock::now();
        std::string detail;
        EXPECT_EQ(upload_status(service, token, &detail), 422);
        EXPECT_EQ(detail, c.detail);
        // Far under the 30 s sleep: the 1 s deadline cut the hanging worker.
        EXPECT_LT(Clock::now() - start, 5s);
        // The service still answers after the failed scan.
        EXPECT_NO_THROW(api::login(client, service.base_url(), "crash@example.org", "123456"));
    }
}

TEST_F(Protection, OnlyAFullQueueIsBusy) {
    ServiceOptions options;
    // Each scan sleeps 2 s and exits without a report. One worker and a queue of two leave room
    // for one running scan and one waiting scan.
    options.recognition.command = {"/bin/sh", "-c", "exec sleep 2"};
    options.recognition.workers = 1;
    options.recognition.queue_capacity = 2;
    RunningService service(options);
    const std::string token = signed_in(service, "q@example.org");
    const std::string other = signed_in(service, "r@example.org");
    // One scan runs and one waits: that is the account's share of the queue.
    auto running = std::async(std::launch::async, [&] { return upload_status(service, token); });
    // The 300 ms pauses fix the order in which the uploads arrive.
    std::this_thread::sleep_for(300ms);
    auto queued = std::async(std::launch::async, [&] { return upload_status(service, token); });
    std::this_thread::sleep_for(300ms);
    std::string detail;
    EXPECT_EQ(upload_status(service, token, &detail), 503);
    EXPECT_EQ(detail, "Сервис перегружен: очередь сканов заполнена. Повторите отправку позже.");
    // Another account is not held up: its scan runs beside, its next one fills the queue.
    const auto start = Clock::now();
    auto beside = std::async(std::launch::async, [&] { return upload_status(service, other); });
    std::this_thread::sleep_for(300ms);
    auto others = std::async(std::launch::async, [&] { return upload_status(service, other); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(upload_status(service, other), 503);
    EXPECT_EQ(beside.get(), 422);
    // Had this scan waited behind the first account's two 2 s scans, it would have finished well
    // past 3 s.
    EXPECT_LT(Clock::now() - start, 3s);
    // The sleeping worker writes no report: each accepted scan ends as unreadable, not busy.
    EXPECT_EQ(running.get(), 422);
    EXPECT_EQ(queued.get(), 422);
    EXPECT_EQ(others.get(), 422);
}

}  // namespace
}  // namespace kalvido::server::testing
