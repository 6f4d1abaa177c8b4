// The service client against the loopback fake: wire format, status mapping, messages, time-outs.
#include "service/api_client.h"
#include "service/api_client_detail.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_service.h"
#include "support/test_support.h"

namespace kalvido::api {
namespace {

using kalvido::testing::FakeReply;
using kalvido::testing::FakeRequest;
using kalvido::testing::FakeService;
using Clock = std::chrono::steady_clock;

// The password and token are distinctive strings, so the last test can search error texts for
// them. The password's non-ASCII letters also test UTF-8 in request bodies.
const std::string EMAIL = "buh@example.ru";
const std::string PASSWORD = "Пароль-S3cr3t";
const std::string TOKEN = "tok-SECRET-77";

class ApiClientTest : public ::testing::Test {
protected:
    FakeService fake;
    HttpClient client;  // declared after the fake so its connection closes first
    // This initializer reads fake, which works because fake is declared first and so is built
    // first.
    std::string base = fake.base_url();
};

// Every operation, called with the same fixed arguments.
struct Operation {
    const char* name;
    const char* path;
    std::function<void(HttpClient&, const std::string&)> call;
};

// The arguments are fixed, so the account tests can expect exact request bodies. process_file
// sends the four bytes "%PDF" under the name a.pdf.
std::vector<Operation> operations() {
    return {
        {"login", "/v1/login",
         [](HttpClient& c, const std::string& b) { login(c, b, EMAIL, PASSWORD); }},
        {"register_start", "/v1/register/start",
         [](HttpClient& c, const std::string& b) { register_start(c, b, EMAIL); }},
        {"register_confirm", "/v1/register/confirm",
         [](HttpClient& c, const std::string& b) {
             register_confirm(c, b, EMAIL, "123456", PASSWORD);
         }},
        {"reset_password_start", "/v1/password/reset/start",
         [](HttpClient& c, const std::string& b) { reset_password_start(c, b, EMAIL); }},
        {"reset_password_confirm", "/v1/password/reset/confirm",
         [](HttpClient& c, const std::string& b) {
             reset_password_confirm(c, b, EMAIL, "654321", PASSWORD);
         }},
        {"process_file", "/v1/process",
         [](HttpClient& c, const std::string& b) { process_file(c, b, TOKEN, "%PDF", "a.pdf"); }},
    };
}

const Operation& operation(const std::string& name) {
    // The list is built once on first use and kept for the rest of the run.
    static const std::vector<Operation> all = operations();
    for (const auto& op : all) {
        if (name == op.name) {
            return op;
        }
    }
    // An unknown name in a case table fails loudly instead of silently testing nothing.
    throw std::logic_error("no operation " + name);
}

enum class Outcome { Success, Auth, Register, Failure };

// Runs a call and tells which of the caller's three cases it ended in.
Outcome outcome_of(const std::function<void()>& call, std::string* message = nullptr) {
    try {
        call();
        return Outcome::Success;
    } catch (const AuthError& e) {
        if (message) *message = e.what();
        return Outcome::Auth;
    } catch (const RegisterError& e) {
        if (message) *message = e.what();
        return Outcome::Register;
    } catch (const ServiceFailure& e) {
        if (message) *message = e.what();
        return Outcome::Failure;
    }
}

TEST_F(ApiClientTest, AccountRequestsCarryOrderedUtf8JsonAndNoToken) {
    struct Case {
        const char* op;
        std::string body;
    };
    // The keys appear in a fixed order and the Cyrillic password appears as raw UTF-8, so the body
    // is compared byte for byte.
    const std::vector<Case> cases = {
        {"login", R"({"email":"buh@example.ru","password":"Пароль-S3cr3t"})"},
        {"register_start", R"({"email":"buh@example.ru"})"},
        {"register_confirm",
         R"({"email":"buh@example.ru","code":"123456","password":"Пароль-S3cr3t"})"},
        {"reset_password_start", R"({"email":"buh@example.ru"})"},
        {"reset_password_confirm",
         R"({"email":"buh@example.ru","code":"654321","password":"Пароль-S3cr3t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // Each case starts with no recorded requests, so requests() holds only this call's
        // request.
        fake.clear_requests();
        const Operation& op = operation(c.op);
        op.call(client, base);
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, op.path);
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
        EXPECT_EQ(reqs[0].body, c.body);
        // Account calls are expected to send no Authorization header; only process_file carries
        // the token.
        EXPECT_EQ(reqs[0].header("Authorization"), "");
    }
}

TEST_F(ApiClientTest, LoginReturnsTheTokenAndProcessReturnsTheReplyWhole) {
    // The extra field is ignored, and only the token string is returned.
    fake.set_reply("/v1/login", FakeReply::json(200, {{"token", "abc.def"}, {"extra", 1}}));
    EXPECT_EQ(login(client, base, EMAIL, PASSWORD), "abc.def");

    const nlohmann::json reply = {{"rows", {{{"fd", "17410"}, {"total_sum", 1064.1}}}},
                                  {"unparsed_blocks", 2},
                                  {"other", "kept"}};
    fake.set_reply("/v1/process", FakeReply::json(200, reply));
    // The process reply comes back whole, including fields other than rows.
    EXPECT_EQ(process_file(client, base, TOKEN, "x", "a.png"), reply);

    // A reply without "rows" is handed over as it is.
    fake.set_reply("/v1/process", FakeReply::json(200, {{"status", "ok"}}));
    EXPECT_EQ(process_file(client, base, TOKEN, "x", "a.png"), nlohmann::json({{"status", "ok"}}));
}

TEST_F(ApiClientTest, StatusesMapToErrorKindsOnlyWhereNamed) {
    struct Case {
        const char* op;
        int status;
        Outcome expected;
    };
    // The error kind depends on both the call and the status. 429 is a Register error for
    // register_start and reset_password_start, but a plain failure for both confirm calls. 400 is
    // a Register error for every call here except reset_password_start. 401 is an Auth error only
    // for login and process_file. A 201 success shows that any 2xx is accepted.
    const std::vector<Case> cases = {
        {"login", 401, Outcome::Auth},
        {"login", 400, Outcome::Failure},
        {"login", 403, Outcome::Failure},
        {"register_start", 400, Outcome::Register},
        {"register_start", 429, Outcome::Register},
        {"register_start", 401, Outcome::Failure},
        {"register_start", 201, Outcome::Success},
        {"register_confirm", 400, Outcome::Register},
        {"register_confirm", 429, Outcome::Failure},
        {"register_confirm", 401, Outcome::Failure},
        {"reset_password_start", 429, Outcome::Register},
        {"reset_password_start", 400, Outcome::Failure},
        {"reset_password_confirm", 400, Outcome::Register},
        {"reset_password_confirm", 429, Outcome::Failure},
        {"process_file", 401, Outcome::Auth},
        {"process_file", 400, Outcome::Failure},
        {"process_file", 413, Outcome::Failure},
        {"process_file", 500, Outcome::Failure},
        {"login", 503, Outcome::Failure},
        {"register_confirm", 500, Outcome::Failure},
    };
    for (const auto& c : cases) {
        const Operation& op = operation(c.op);
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.status));
        fake.set_reply(op.path, FakeReply::json(c.status, {{"detail", "refused here"}}));
        std::string message;
        EXPECT_EQ(outcome_of([&] { op.call(client, base); }, &message), c.expected);
        // Auth and Register errors carry the detail text alone. Plain failures carry at least the
        // status number.
        if (c.expected == Outcome::Auth || c.expected == Outcome::Register) {
            EXPECT_EQ(message, "refused here");
        } else if (c.expected == Outcome::Failure) {
            EXPECT_NE(message.find(std::to_string(c.status)), std::string::npos) << message;
        }
    }
}

TEST_F(ApiClientTest, FailuresThatPassByThemselvesAreRetryLater) {
    using Reason = RetryLater::Reason;
    const auto with_wait = [](FakeReply reply, const char* seconds) {
        reply.headers.emplace_back("Retry-After", seconds);
        return reply;
    };
    const struct {
        const char* what;
        FakeReply reply;
        // For a RetryLater, reason holds its expected Reason.
        std::optional<Reason> reason;  // nullopt: a plain ServiceFailure
        long status;
        std::optional<double> retry_after;
        std::string said;
    } cases[] = {
        {"429", with_wait(FakeReply::json(429, {{"detail", "Подождите"}}), "7"), Reason::Overloaded,
         429, 7.0, "Подождите"},
        {"503", FakeReply::text(503, "busy"), Reason::Overloaded, 503, std::nullopt, ""},
        {"502", FakeReply::text(502, "<html>"), Reason::Unavailable, 502, std::nullopt, ""},
        {"504", with_wait(FakeReply::text(504, ""), "2"), Reason::Unavailable, 504, 2.0, ""},
        {"500", FakeReply::text(500, "boom"), Reason::Unavailable, 500, std::nullopt, ""},
        {"408", FakeReply::text(408, ""), Reason::TimedOut, 408, std::nullopt, ""},
        {"422", FakeReply::json(422, {{"detail", "Скан обрезан"}}), std::nullopt, 422, std::nullopt,
         "Скан обрезан"},
        {"404", FakeReply::text(404, "nothing"), std::nullopt, 404, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Each reply is queued for one request, so every case gets its own reply.
        fake.queue_reply("/v1/process", c.reply);
        try {
            process_file(client, base, TOKEN, "%PDF", "a.pdf");
            // Reached only if the call returned, which no case here should do.
            ADD_FAILURE() << c.what;
        } catch (const RetryLater& failure) {
            ASSERT_TRUE(c.reason) << c.what;
            EXPECT_EQ(failure.reason(), *c.reason) << c.what;
            EXPECT_EQ(failure.status(), c.status) << c.what;
            EXPECT_EQ(failure.retry_after(), c.retry_after) << c.what;
            EXPECT_EQ(failure.said(), c.said) << c.what;
        } catch (const ServiceFailure& failure) {
            EXPECT_FALSE(c.reason) << c.what;
            EXPECT_EQ(failure.status(), c.status) << c.what;
            EXPECT_EQ(failure.said(), c.said) << c.what;
        }
    }

    // Nobody listening, and a reply that stalls past the time-out.
    try {
        // A port nothing listens on gives NoConnection with status 0, since no reply ever came.
        process_file(client, "http://127.0.0.1:" + std::to_string(testing::free_port()), TOKEN,
                     "%PDF", "a.pdf");
        ADD_FAILURE() << "refused";
    } catch (const RetryLater& failure) {
        EXPECT_EQ(failure.reason(), Reason::NoConnection);
        EXPECT_EQ(failure.status(), 0);
    }
    FakeReply stalled = FakeReply::json(200, {{"rows", nlohmann::json::array()}});
    stalled.delay = std::chrono::milliseconds(3000);
    fake.queue_reply("/v1/process", stalled);
    // The one-second wait limits are well below the 3-second delay, so the reply arrives too late.
    client.set_timeouts(1, 1);
    try {
        process_file(client, base, TOKEN, "%PDF", "a.pdf");
        ADD_FAILURE() << "stalled";
    } catch (const RetryLater& failure) {
        EXPECT_EQ(failure.reason(), Reason::TimedOut);
    }
}

TEST_F(ApiClientTest, RedirectIsAFailureAndIsNotFollowed) {
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.name);
        FakeReply redirect =
            FakeReply::json(302, {{"token", "t"}, {"rows", nlohmann::json::array()}});
        // The Location header points back at the fake, so a followed redirect would show up in
        // count.
        redirect.headers = {{"Location", base + "/elsewhere"}};
        fake.set_reply(op.path, redirect);
        std::string message;
        EXPECT_EQ(outcome_of([&] { op.call(client, base); }, &message), Outcome::Failure);
        EXPECT_NE(message.find("302"), std::string::npos) << message;
    }
    // No request reached /elsewhere, so no redirect was followed.
    EXPECT_EQ(fake.count("/elsewhere"), 0u);
}

TEST_F(ApiClientTest, UnreadableSuccessRepliesAreFailures) {
    struct Case {
        const char* op;
        FakeReply reply;
    };
    // login fails on a missing token, a non-JSON body, a token that is not a string, and an array.
    // process_file fails on HTML and on a JSON array, where an object is expected.
    const std::vector<Case> cases = {
        {"login", FakeReply::json(200, {{"access", "x"}})},
        {"login", FakeReply::text(200, "token=abc")},
        {"login", FakeReply::json(200, {{"token", 12345}})},
        {"login", FakeReply::json(200, nlohmann::json::array({"token"}))},
        {"process_file", FakeReply::text(200, "<html>ok</html>")},
        {"process_file", FakeReply::json(200, nlohmann::json::array())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.reply.body);
        const Operation& op = operation(c.op);
        fake.set_reply(op.path, c.reply);
        EXPECT_EQ(outcome_of([&] { op.call(client, base); }), Outcome::Failure);
    }
    // The four account calls other than sign-in ignore the body of a success.
    fake.set_reply("/v1/register/start", FakeReply::text(200, "not json"));
    EXPECT_EQ(outcome_of([&] { register_start(client, base, EMAIL); }), Outcome::Success);
}

TEST(Detail, MessageOfARejectedReply) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The table traces how a message is pulled from a body. A string detail is used as it is. In a
    // list, msg values are joined with "; "; strings stay as they are, and other items, or a msg
    // that is not a string, are written as JSON. A body that is not JSON, or has no detail, is
    // used whole. An empty list or an empty body gives "".
    const std::vector<Case> cases = {
        {R"({"detail":"Неверный код"})", "Неверный код"},
        {R"({"detail":[{"msg":"слишком короткий"},{"loc":["body"],"msg":"нет цифр"}]})",
         "слишком короткий; нет цифр"},
        {"Bad Gateway <html>", "Bad Gateway <html>"},
        {R"({"error":"x", "code": 7})", R"({"error":"x", "code": 7})"},
        {R"(["detail"])", R"(["detail"])"},
        {R"("just text")", R"("just text")"},
        {R"({"detail":[]})", ""},
        {R"({"detail":42})", "42"},
        {R"({"detail":null})", "null"},
        {R"({"detail":{"reason":"x"}})", R"({"reason":"x"})"},
        {R"({"detail":["плохо",1,{"loc":"a"},{"msg":5},{"msg":"ок"}]})",
         R"(плохо; 1; {"loc":"a"}; 5; ок)"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::_detail(c.body), c.message) << c.body;
    }
}

TEST_F(ApiClientTest, RejectedRepliesCarryTheDetailMessage) {
    // A text body that is not JSON becomes the whole message.
    fake.set_reply("/v1/register/start", FakeReply::text(400, "Плохой запрос"));
    std::string message;
    EXPECT_EQ(outcome_of([&] { register_start(client, base, EMAIL); }, &message),
              Outcome::Register);
    EXPECT_EQ(message, "Плохой запрос");

    fake.set_reply("/v1/password/reset/confirm",
                   FakeReply::json(400, {{"detail", {{{"msg", "a"}}, {{"msg", "b"}}}}}));
    EXPECT_EQ(outcome_of([&] { reset_password_confirm(client, base, EMAIL, "1", "2"); }, &message),
              Outcome::Register);
    EXPECT_EQ(message, "a; b");
}

TEST_F(ApiClientTest, EveryTrailingSlashOfTheBaseAddressIsDropped) {
    // However many trailing slashes there are, all of them are dropped. A path like /api is kept
    // in front of the call's own path.
    register_start(client, base + "//", EMAIL);
    register_start(client, base + "/api///", EMAIL);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/v1/register/start");
    EXPECT_EQ(reqs[1].path, "/api/v1/register/start");
}

TEST(ContentType, FollowsTheExtensionIgnoringCase) {
    // Only the last extension counts, and case is ignored, so a.pdf.txt and a name with no dot
    // both fall back to octet-stream. Both jpg and jpeg, and both tif and tiff, are recognized.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.pdf", "application/pdf"},
        {"СКАН.PDF", "application/pdf"},
        {"a.jpg", "image/jpeg"},
        {"a.JPeG", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.tif", "image/tiff"},
        {"a.TIFF", "image/tiff"},
        {"a.bmp", "image/bmp"},
        {"a.gif", "application/octet-stream"},
        {"pdf", "application/octet-stream"},
        {"a.pdf.txt", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(content_type_for(name), type) << name;
    }
}

TEST_F(ApiClientTest, UploadIsOneFilePartWithTheBytesUnchangedAndTheBearerToken) {
    std::string bytes;
    // 768 KiB with every byte value, including NUL, CR and LF. The added line looks like a
    // multipart boundary, so any cutting or rewriting of the body would change part.bytes.
    for (int i = 0; i < 3 * 256 * 1024; ++i) {
        bytes.push_back(static_cast<char>((i * 31 + i / 256) % 256));
    }
    bytes += "\r\n--boundary-like\r\n";
    const std::vector<std::pair<std::string, std::string>> names = {
        {"SCAN_0001.PDF", "application/pdf"},
        {"Скан от 11.01.2026.jpeg", "image/jpeg"},
    };
    for (const auto& [name, type] : names) {
        SCOPED_TRACE(name);
        fake.clear_requests();
        process_file(client, base, TOKEN, bytes, name);
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].path, "/v1/process");
        EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + TOKEN);
        // rfind at position 0 is a prefix test: the boundary value itself is free.
        EXPECT_EQ(reqs[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        ASSERT_EQ(reqs[0].parts.size(), 1u);
        const auto& part = reqs[0].parts[0];
        EXPECT_EQ(part.name, "file");
        EXPECT_EQ(part.filename, name);  // UTF-8, as it is
        EXPECT_EQ(part.content_type, type);
        // The sizes are reported instead of printing megabytes of bytes when the check fails.
        EXPECT_TRUE(part.bytes == bytes) << "part of " << part.bytes.size() << " bytes differs";
    }
}

TEST_F(ApiClientTest, OneClientReusesItsConnectionUntilClosed) {
    login(client, base, EMAIL, PASSWORD);
    process_file(client, base, TOKEN, "x", "a.pdf");
    client.close();
    login(client, base, EMAIL, PASSWORD);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The same client port means the same TCP connection. close forces the next call onto a new
    // one.
    EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
    EXPECT_NE(reqs[1].remote_port, reqs[2].remote_port);
}

TEST_F(ApiClientTest, AStalledReplyFailsAfterTheStallTimeOutNotTheDelay) {
    client.set_timeouts(0.5, 0.5);
    FakeReply silent = FakeReply::json(200, {{"token", "late"}});
    // login's reply waits 20 s before starting, and process_file's reply stops partway for 20 s.
    // With 0.5 s wait limits, both must fail well within 10 s.
    silent.delay = std::chrono::seconds(20);
    fake.set_reply("/v1/login", silent);
    FakeReply half = FakeReply::json(200, {{"rows", nlohmann::json::array()}, {"pad", "xxxxxxxx"}});
    half.stall = std::chrono::seconds(20);
    fake.set_reply("/v1/process", half);

    for (const char* name : {"login", "process_file"}) {
        SCOPED_TRACE(name);
        const auto start = Clock::now();
        std::string message;
        EXPECT_EQ(outcome_of([&] { operation(name).call(client, base); }, &message),
                  Outcome::Failure);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        // Even a time-out must leave some text for the caller to show.
        EXPECT_FALSE(message.empty());
    }
}

TEST_F(ApiClientTest, TheTimeOutLimitsEachWaitNotTheWholeExchange) {
    client.set_timeouts(2.0, 2.0);
    // Two quiet spells of 1.2 s each: longer than the time-out together, shorter apart.
    FakeReply slow = FakeReply::json(200, {{"token", "patient"}, {"pad", "0123456789"}});
    slow.delay = std::chrono::milliseconds(1200);
    slow.stall = std::chrono::milliseconds(1200);
    fake.set_reply("/v1/login", slow);
    EXPECT_EQ(login(client, base, EMAIL, PASSWORD), "patient");
}

TEST_F(ApiClientTest, PlainHttpIsRefusedForHostsOffThisMachine) {
    for (const std::string address :
         {"http://192.0.2.10:8765", "http://example.com/", "HTTP://service.example.ru",
          "http://127.0.0.1@example.com", "http://127.0.0.1.example.com", "http://[2001:db8::1]"}) {
        SCOPED_TRACE(address);
        std::string message;
        const auto start = Clock::now();
        EXPECT_EQ(outcome_of([&] { login(client, address, EMAIL, PASSWORD); }, &message),
                  Outcome::Failure);
        EXPECT_NE(message.find("HTTPS"), std::string::npos) << message;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
    // The IPv6 loopback is let through to the connection attempt (nothing listens there).
    std::string message;
    EXPECT_EQ(outcome_of([&] { login(client, "http://[::1]:1", EMAIL, PASSWORD); }, &message),
              Outcome::Failure);
    // The failure here comes from the connection attempt, not from the scheme check, so no HTTPS
    // hint is expected.
    EXPECT_EQ(message.find("HTTPS"), std::string::npos) << message;
    // Loopback addresses in their other spellings still work.
    const std::string port = std::to_string(fake.port());
    // "tok-1" comes from the fake's own login reply, since this test sets none. Host case and a
    // trailing slash do not matter.
    EXPECT_EQ(login(client, "http://LOCALHOST:" + port, EMAIL, PASSWORD), "tok-1");
    EXPECT_EQ(login(client, "http://127.0.0.1:" + port + "/", EMAIL, PASSWORD), "tok-1");
    EXPECT_EQ(fake.count("/v1/login"), 2u);
}

TEST_F(ApiClientTest, ErrorTextsNeverCarryThePasswordOrTheToken) {
    int closed_port = 0;
    {
        FakeService gone;
        closed_port = gone.port();
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
    client.set_timeouts(0.5, 0.5);
    // The 500 body repeats both secrets, so a message quoting the body would leak them.
    FakeReply echo = FakeReply::text(500, "echo " + PASSWORD + " " + TOKEN);
    FakeReply silent;
    // The 5 s delay is well past the 0.5 s wait limits set above.
    silent.delay = std::chrono::seconds(5);

    struct Case {
        const char* what;
        FakeReply reply;
        std::string address;
    };
    const std::vector<Case> cases = {
        {"status", echo, base},
        {"time-out", silent, base},
        {"unreadable", FakeReply::text(200, PASSWORD + TOKEN), base},
        {"refused", FakeReply{}, closed},
        {"plain http", FakeReply{}, "http://" + EMAIL + ":" + PASSWORD + "@example.com"},
    };
    for (const auto& c : cases) {
        for (const char* name : {"login", "process_file", "register_confirm"}) {
            if (std::string(c.what) == "unreadable" && std::string(name) == "register_confirm") {
                continue;  // its success body is never read
            }
            SCOPED_TRACE(std::string(c.what) + " " + name);
            const Operation& op = operation(name);
            fake.set_reply(op.path, c.reply);
            std::string message;
            EXPECT_EQ(outcome_of([&] { op.call(client, c.address); }, &message), Outcome::Failure);
            // The secrets must be absent from every message, whichever of the three calls failed
            // and however it failed.
            EXPECT_EQ(message.find(PASSWORD), std::string::npos) << message;
            EXPECT_EQ(message.find(TOKEN), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace kalvido::api
