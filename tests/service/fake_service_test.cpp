// The loopback fake service itself: defaults, scripted replies and the request record.
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_service.h"

namespace kalvido::testing {
namespace {

// No reply is scripted, so the fake answers 200 with token "tok-1". It records the method, the
// parsed JSON body and the headers under the request's path.
TEST(FakeService, AnswersWithDefaultsAndRecordsJsonBodies) {
    FakeService fake;
    httplib::Client client("127.0.0.1", fake.port());
    auto res = client.Post("/v1/login", R"({"email":"a@b.ru","password":"p"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(nlohmann::json::parse(res->body)["token"], "tok-1");

    // requests_to keeps only the requests made to this path.
    auto reqs = fake.requests_to("/v1/login");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].json["email"], "a@b.ru");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(fake.base_url(), "http://127.0.0.1:" + std::to_string(fake.port()));
}

// Checks precedence: a queued reply is used once before the set reply, and a handler runs before
// both. A handler that returns nullopt hands the request on to them.
TEST(FakeService, QueuedRepliesPrecedeTheSetOneAndHandlerComesFirst) {
    FakeService fake;
    fake.set_reply("/x", FakeReply::text(500, "set"));
    fake.queue_reply("/x", FakeReply::text(401, "first"));
    httplib::Client client("127.0.0.1", fake.port());
    // The first call consumes the queued 401 "first"; the second falls back to the set 500 "set".
    EXPECT_EQ(client.Post("/x", "", "text/plain")->body, "first");
    EXPECT_EQ(client.Post("/x", "", "text/plain")->body, "set");

    fake.set_handler([](const FakeRequest& r) -> std::optional<FakeReply> {
        if (r.header("Authorization") != "Bearer good") {
            return FakeReply::json(401, {{"detail", "bad token"}});
        }
        return std::nullopt;
    });
    httplib::Headers good{{"Authorization", "Bearer good"}};
    // Without the bearer header the handler answers 401. With it, the handler returns nullopt and
    // the set reply answers 500.
    EXPECT_EQ(client.Post("/x", "", "text/plain")->status, 401);
    EXPECT_EQ(client.Post("/x", good, "", "text/plain")->status, 500);
    // All four requests are counted, including the ones the handler answered.
    EXPECT_EQ(fake.count("/x"), 4u);
}

TEST(FakeService, RecordsMultipartParts) {
    FakeService fake;
    httplib::Client client("127.0.0.1", fake.port());
    httplib::MultipartFormDataItems items{
        {"file", std::string("a\0b", 3), "scan.pdf", "application/pdf"}};
    ASSERT_TRUE(client.Post("/v1/process", items));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // part gives null when no part has that name, hence the check before dereferencing.
    const FakePart* part = reqs[0].part("file");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->filename, "scan.pdf");
    EXPECT_EQ(part->content_type, "application/pdf");
    EXPECT_EQ(part->bytes, std::string("a\0b", 3));
}

TEST(FakeService, StallSendsHalfTheBodyThenGoesQuiet) {
    // Held through a pointer so the fake can be destroyed in the middle of the stall and timed.
    auto fake = std::make_unique<FakeService>();
    FakeReply reply = FakeReply::text(200, "0123456789");
    // With stall set, the fake sends half the body (5 of these 10 bytes) and then waits.
    reply.stall = std::chrono::milliseconds(60000);
    fake->set_reply("/slow", reply);
    httplib::Client client("127.0.0.1", fake->port());
    // The 300 ms read timeout ends the client's wait long before the 60 s stall does.
    client.set_read_timeout(std::chrono::milliseconds(300));
    std::string got;
    auto res = client.Get("/slow", [&](const char* data, size_t len) {
        got.append(data, len);
        return true;
    });
    // The request fails on the timeout, yet the content receiver has already collected the first
    // five bytes.
    EXPECT_FALSE(res);
    EXPECT_EQ(got, "01234");
    // Destruction cuts the stall short instead of waiting a minute.
    auto start = std::chrono::steady_clock::now();
    fake.reset();
    // The 30 s bound is well under the 60 s stall, so destruction must interrupt the stall rather
    // than wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kalvido::testing
