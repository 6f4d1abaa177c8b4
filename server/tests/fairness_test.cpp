// Protections that must not be turned against the people they protect: raced resets and
// sign-outs, throttles that a stranger cannot aim at an owner, codes and mail caps that an
// attacker cannot spend, fair shares of hashing, workers, upload memory and connections.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "http/http_service.h"
#include "server_fixture.h"
#include "service/api_client.h"

namespace kalvido::server::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace api = kalvido::api;
using Clock = std::chrono::steady_clock;

// One HTTP exchange from a chosen loopback address (127.0.0.0/8 all reaches this machine),
// so that a test can play several clients.
struct Answer {
    int status = -1;  // -1: closed without an answer
    std::string body;
    std::string detail() const { return json::parse(body, nullptr, false).value("detail", ""); }
};

// The answer in what a raw client read: status (-1 when there was none) and body.
Answer parse_answer(const std::string& raw) {
    Answer out;
    // rfind with position 0 only matches at the start, so any read that does not open with an
    // HTTP/1.1 status line, including an empty one, keeps status at -1.
    if (raw.rfind("HTTP/1.1 ", 0) != 0) return out;
    // Characters 9 to 11 hold the three-digit code: "HTTP/1.1 429 Too Many Requests" gives 429.
    out.status = std::stoi(raw.substr(9, 3));
    // No header is interpreted. The body is everything after the first blank line, whatever
    // Content-Length said.
    const auto body = raw.find("\r\n\r\n");
    if (body != std::string::npos) out.body = raw.substr(body + 4);
    return out;
}

// Connection: close asks the server to end the connection after one answer. `extra` must be whole
// header lines, each ending in CRLF, because it is placed just before the blank line that ends the
// head.
std::string request_text(const std::string& path, const std::string& body,
                         const std::string& extra = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

Answer post_from(RunningService& service, const std::string& from, const std::string& path,
                 const json& body, const std::string& extra = {}) {
    // A new connection per call, opened from the loopback address `from`, so each call is seen as
    // that client.
    RawClient peer(service.port(), from);
    peer.send(request_text(path, body.dump(), extra));
    return parse_answer(peer.read_all());
}

Answer sign_in_from(RunningService& service, const std::string& from, const std::string& email,
                    const std::string& password, const std::string& token = {}) {
    // An empty token sends no Authorization header, so the sign-in looks like one from a device
    // without a session.
    return post_from(service, from, "/v1/login", {{"email", email}, {"password", password}},
                     token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
}

// All calls in one test share `client`. Every account these helpers make has the password
// "123456", which the tests then sign in with.
class Fairness : public ::testing::Test {
protected:
    void register_account(RunningService& service, const std::string& email) {
        // The code comes from the test mailer's last letter to that address, so a later letter to
        // the same address replaces it.
        api::register_start(client, service.base_url(), email);
        api::register_confirm(client, service.base_url(), email, service.mailer().last_code(email),
                              "123456");
    }
    // Tokens of `count` new accounts named from `prefix`, each signed in.
    std::vector<std::string> signed_in_accounts(RunningService& service, const std::string& prefix,
                                                int count) {
        std::vector<std::string> tokens;
        for (int i = 0; i < count; ++i) {
            const std::string email = prefix + std::to_string(i) + "@example.org";
            register_account(service, email);
            tokens.push_back(api::login(client, service.base_url(), email, "123456"));
        }
        return tokens;
    }
    api::HttpClient client;
};

// Each round resets to "пароль-<round+1>", so the next round's old password is the one just set.
// Round 0 starts from "123456".
TEST_F(Fairness, APasswordResetEndsEverySessionEvenOneSigningInMeanwhile) {
    RunningService service;
    const std::string url = service.base_url();
    register_account(service, "race@example.org");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string old_password = round == 0 ? "123456" : "пароль-" + std::to_string(round);
        // The service clock moves 61 s forward before every reset letter, so each round asks for
        // its letter a minute after the last.
        service.advance(61s);
        api::reset_password_start(client, url, "race@example.org");
        const std::string code = service.mailer().last_code("race@example.org");
        // Sign-ins with the old password race the reset; whatever they get must not work.
        std::vector<std::future<std::string>> racing;
        // Six sign-ins are started before the confirm is sent, so some may finish before the reset
        // and some after. A failed sign-in becomes an empty token, not an exception.
        for (int i = 0; i < 6; ++i)
            racing.push_back(std::async(std::launch::async, [&] {
                api::HttpClient own;
                try {
                    return api::login(own, url, "race@example.org", old_password);
                } catch (const std::exception&) {
                    return std::string();
                }
            }));
        api::reset_password_confirm(client, url, "race@example.org", code,
                                    "пароль-" + std::to_string(round + 1));
        // Any token won with the old password must now be refused, whether it was issued before or
        // during the reset. An empty token means the sign-in already failed and is not checked.
        for (auto& future : racing) {
            const std::string token = future.get();
            if (!token.empty()) {
                EXPECT_THROW(api::process_file(client, url, token, "x", "a.png"), api::AuthError);
            }
        }
    }
}

TEST_F(Fairness, SignOutEndsOnlyThatSession) {
    RunningService service;
    register_account(service, "out@example.org");
    const std::string url = service.base_url();
    const std::string first = api::login(client, url, "out@example.org", "123456");
    // Two sign-ins of one account give two separate sessions. Only the first is ended below.
    const std::string second = api::login(client, url, "out@example.org", "123456");
    EXPECT_NO_THROW(api::logout(client, url, first));
    EXPECT_THROW(api::process_file(client, url, first, "x", "a.png"), api::AuthError);
    EXPECT_NO_THROW(api::process_file(client, url, second, "x", "a.png"));
    // Signing out twice, or with nothing, changes nothing.
    EXPECT_THROW(api::logout(client, url, first), api::AuthError);
    // A logout carrying no Authorization header at all is refused with 401 as well.
    EXPECT_EQ(post_from(service, "127.0.0.1", "/v1/logout", json::object()).status, 401);
}

TEST_F(Fairness, TriesSentAtOnceAreCountedBeforeTheyAreChecked) {
    RunningService service;
    register_account(service, "burst@example.org");
    std::vector<std::future<int>> tries;
    // Thirty wrong-password tries from one address arrive at once.
    for (int i = 0; i < 30; ++i)
        tries.push_back(std::async(std::launch::async, [&] {
            return sign_in_from(service, "127.0.0.2", "burst@example.org", "wrong!").status;
        }));
    int checked = 0;
    int paused = 0;
    for (auto& t : tries) {
        const int status = t.get();
        checked += status == 401;
        paused += status == 429;
    }
    // At most five may reach the password check (401). The sum of 30 means every other try got
    // 429, and none was dropped (-1) or answered with anything else.
    EXPECT_LE(checked, 5);
    EXPECT_EQ(checked + paused, 30);
}

TEST_F(Fairness, StrangersCannotLockTheOwnerOut) {
    RunningService service;
    service.freeze();
    register_account(service, "owner@example.org");
    // The owner's own computer signed in before; a colleague's holds a token.
    ASSERT_EQ(sign_in_from(service, "127.0.0.1", "owner@example.org", "123456").status, 200);
    const auto colleague = sign_in_from(service, "127.0.0.9", "owner@example.org", "123456");
    const std::string token = json::parse(colleague.body).value("token", "");
    // Five addresses guess until each is held up: 25 tries, past the account's 20.
    for (int a = 2; a <= 6; ++a)
        for (int i = 0; i < 6; ++i)
            sign_in_from(service, "127.0.0." + std::to_string(a), "owner@example.org", "wrong!");
    struct Case {
        const char* what;
        const char* from;
        std::string token;
        int status;
    };
    // After the guessing, only a known address or a held token still gets in. A new address is
    // paused even with the right password, and so is a guessing address.
    const Case cases[] = {
        {"the owner's computer", "127.0.0.1", "", 200},
        {"a device holding a token, from anywhere", "127.0.0.8", token, 200},
        {"a stranger, even with the right password", "127.0.0.7", "", 429},
        {"a guessing address", "127.0.0.2", "", 429},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign_in_from(service, c.from, "owner@example.org", "123456", c.token).status,
                  c.status)
            << c.what;
    // Wrong guesses at other accounts from the owner's address do not lock the owner out
    // either (an office behind one address).
    for (int i = 0; i < 25; ++i)
        sign_in_from(service, "127.0.0.1", "made-up" + std::to_string(i) + "@example.org", "x");
    // Twenty-five failures against made-up accounts from the owner's address do not stop the
    // owner's own sign-in there.
    EXPECT_EQ(sign_in_from(service, "127.0.0.1", "owner@example.org", "123456").status, 200);
}

TEST_F(Fairness, AnotherAddressesWrongCodesNeverCloseTheRightCode) {
    RunningService service;
    const std::string url = service.base_url();
    auto confirm_from = [&](const std::string& from, const std::string& code) {
        return post_from(service, from, "/v1/register/confirm",
                         {{"email", "victim@example.org"}, {"code", code}, {"password", "123456"}});
    };
    for (int round = 0; round < 3; ++round) {
        service.advance(61s);
        api::register_start(client, url, "victim@example.org");
        const std::string code = service.mailer().last_code("victim@example.org");
        // The wrong code is chosen so that it can never equal the real one.
        const std::string wrong = code == "000000" ? "111111" : "000000";
        for (int i = 0; i < 7; ++i) EXPECT_EQ(confirm_from("127.0.0.5", wrong).status, 400);
    }
    // The guessing address is held up; the victim's code from her newest letter works.
    const Answer paused = confirm_from("127.0.0.5", "123456");
    EXPECT_NE(paused.detail().find("Слишком много неверных кодов с этого адреса"),
              std::string::npos)
        << paused.body;
    // The newest letter's code, sent from another address, still confirms despite the 21 wrong
    // tries.
    EXPECT_EQ(confirm_from("127.0.0.1", service.mailer().last_code("victim@example.org")).status,
              200);
}

// Wrong codes for an account that exists, a pending sign-up, an address never seen, and an expired
// code must all give the same status and body, so no answer reveals which case applied.
TEST_F(Fairness, ConfirmAnswersTellNothingAboutTheAddress) {
    RunningService service;
    const std::string url = service.base_url();
    register_account(service, "known@example.org");
    service.advance(61s);
    api::register_start(client, url, "known@example.org");  // told by mail, no code
    api::register_start(client, url, "fresh@example.org");
    api::reset_password_start(client, url, "known@example.org");
    api::reset_password_start(client, url, "unknown@example.org");
    struct Case {
        const char* path;
        const char* email;
    };
    const Case cases[] = {
        {"/v1/register/confirm", "known@example.org"},
        {"/v1/register/confirm", "fresh@example.org"},
        {"/v1/register/confirm", "never@example.org"},
        {"/v1/password/reset/confirm", "known@example.org"},
        {"/v1/password/reset/confirm", "unknown@example.org"},
        {"/v1/password/reset/confirm", "never@example.org"},
    };
    std::vector<std::string> answers;
    for (const auto& c : cases) {
        const Answer a =
            post_from(service, "127.0.0.3", c.path,
                      {{"email", c.email}, {"code", "999999"}, {"password", "123456"}});
        answers.push_back(std::to_string(a.status) + " " + a.body);
    }
    // And expired: the fresh address's code fifteen minutes on.
    service.advance(16min);
    const Answer expired = post_from(service, "127.0.0.4", "/v1/register/confirm",
                                     {{"email", "fresh@example.org"},
                                      {"code", service.mailer().last_code("fresh@example.org")},
                                      {"password", "123456"}});
    answers.push_back(std::to_string(expired.status) + " " + expired.body);
    // Each answer must match the first byte for byte, and that first answer must be a 400.
    for (const auto& a : answers) EXPECT_EQ(a, answers.front());
    EXPECT_EQ(answers.front().substr(0, 4), "400 ");
}

TEST_F(Fairness, MailCapsCountLettersSent) {
    ServiceOptions options;
    // At most three letters an hour in all, and two per client address.
    options.mail.total_per_hour = 3;
    options.mail.per_client_per_hour = 2;
    RunningService service(options);
    // Resets for addresses without an account send nothing and spend nothing.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(
            post_from(service, "127.0.0." + std::to_string(2 + i % 4), "/v1/password/reset/start",
                      {{"email", "nobody" + std::to_string(i) + "@example.org"}})
                .status,
            200);
    // This is letter 1 in all and letter 1 for 127.0.0.1.
    EXPECT_EQ(
        post_from(service, "127.0.0.1", "/v1/register/start", {{"email", "newcomer@example.org"}})
            .status,
        200);
    EXPECT_NE(service.mailer().last_code("newcomer@example.org"), "");
    // Letters are counted per client address and in all.
    EXPECT_EQ(
        post_from(service, "127.0.0.1", "/v1/register/start", {{"email", "b@example.org"}}).status,
        200);
    EXPECT_EQ(
        post_from(service, "127.0.0.1", "/v1/register/start", {{"email", "c@example.org"}}).status,
        429);
    EXPECT_EQ(
        post_from(service, "127.0.0.2", "/v1/register/start", {{"email", "c@example.org"}}).status,
        200);
    EXPECT_EQ(
        post_from(service, "127.0.0.3", "/v1/register/start", {{"email", "d@example.org"}}).status,
        429);
}

TEST_F(Fairness, AFullDatabaseAnswersRetryLaterAndSaysWhyInTheLog) {
    // Skipped when KALVIDO_TEST_STORE is set and not empty.
    if (const char* store = std::getenv("KALVIDO_TEST_STORE"); store && *store)
        GTEST_SKIP() << "the page limit that fills the store on purpose is SQLite's";
    AccountOptions accounts;
    // A 30-page limit on the database lets a few hundred rows fill it.
    accounts.max_database_pages = 30;
    RunningService service({}, accounts);
    int status = 200;
    Answer last;
    // Reset starts with addresses of about 200 characters go on until an answer is not 200, up to
    // 1000 tries. The last answer is the one checked.
    for (int i = 0; i < 1000 && status == 200; ++i) {
        last = post_from(service, "127.0.0.1", "/v1/password/reset/start",
                         {{"email", "filler" + std::to_string(i) + "@" + std::string(180, 'x') +
                                        ".example.org"}});
        status = last.status;
    }
    // A full store answers 503 with a retry-later message. The log line keeps SQLite's own reason.
    EXPECT_EQ(status, 503);
    EXPECT_NE(last.detail().find("Повторите позже"), std::string::npos) << last.body;
    const auto lines = service.log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("storage error: SQLite: database or disk is full") != std::string::npos;
    }));
}

// Each case is followed on the same connection by a second request to /v1/nothing.
TEST_F(Fairness, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
    RunningService service;
    const std::string body = R"({"email":"a@example.org","password":"123456"})";
    // If the server read the framing differently from the client, this hidden request would be
    // answered as well.
    const std::string next = "POST /v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* what;
        std::string head;
        std::string body;
    };
    const Case cases[] = {
        {"length and chunked", length + "Transfer-Encoding: chunked\r\n",
         "2e\r\n" + body + "\r\n0\r\n\r\n"},
        {"two different lengths", length + "Content-Length: 5\r\n", body},
        {"two equal lengths", length + length, body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient peer(service.port());
        peer.send(
            "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
            c.head + "\r\n" + c.body + next);
        const Answer answer = parse_answer(peer.read_all());
        EXPECT_EQ(answer.status, 400);
        // The connection must be closed after the 400.
        EXPECT_TRUE(peer.closed());
        // No 404 may appear in what was read, which shows the hidden request was never served.
        EXPECT_EQ(answer.body.find("404"), std::string::npos) << answer.body;
    }
}

TEST(HashingQueue, BoundedAndServedAddressByAddress) {
    // As the assertions below use them, the settings allow one running slot, four waiting in all,
    // three waiting per address, and a wait of two seconds at most.
    HashingQueue queue({1, 4, 3, std::chrono::milliseconds(2000)});
    // The slot is kept on the heap so that reset() can free the only running slot at a chosen
    // moment.
    auto busy = std::make_unique<HashingQueue::Slot>(queue.enter("a"));
    ASSERT_TRUE(busy->admitted());
    // One address queues three, the next is beyond its share; another address then gets
    // the next turn before the first address's second and third.
    std::mutex order_mutex;
    std::vector<std::string> order;
    std::vector<std::thread> waiting;
    auto wait_for_turn = [&](const std::string& client) {
        // The client name is copied into each thread. A thread records its name only once
        // admitted, and its slot is freed when the lambda returns, which admits the next waiter.
        waiting.emplace_back([&, client] {
            const auto slot = queue.enter(client);
            if (!slot.admitted()) return;
            std::lock_guard lock(order_mutex);
            order.push_back(client);
        });
        // The pause makes the threads queue in the order they were started.
        std::this_thread::sleep_for(50ms);
    };
    for (int i = 0; i < 3; ++i) wait_for_turn("a");
    // A fourth waiter from "a" exceeds its per-address limit of three.
    EXPECT_EQ(queue.enter("a").admission(), Admission::client_busy);
    wait_for_turn("b");
    // "b" made four waiters in all, so a new address finds the queue full.
    EXPECT_EQ(queue.enter("c").admission(), Admission::queue_full);
    busy.reset();
    for (auto& t : waiting) t.join();
    // Turns alternate between addresses: "b" is served before the second and third "a", even
    // though those queued earlier.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "a"}));
    // Nobody waits past the longest wait.
    HashingQueue slow({1, 4, 4, std::chrono::milliseconds(200)});
    // `held` keeps the only slot until the end of the test, so "b" can only time out.
    const auto held = slow.enter("a");
    const auto start = Clock::now();
    EXPECT_EQ(slow.enter("b").admission(), Admission::timed_out);
    // The 200 ms limit must end the wait well within a second.
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(LogEscaping, NoCharacterThatAViewerTakesForALineEndReachesTheLog) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a\nb", "a\\x0ab"},
        {"a\xC2\x85"
         "b",
         "a\\u0085b"},  // NEL
        {"a\xC2\x9B"
         "b",
         "a\\u009bb"},  // a C1 control
        {"a\xE2\x80\xA8"
         "b",
         "a\\u2028b"},  // line separator
        {"a\xE2\x80\xA9"
         "b",
         "a\\u2029b"},                                     // paragraph separator
        {"Чеки \xE2\x80\x94 ok", "Чеки \xE2\x80\x94 ok"},  // other text stays
    };
    for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << c.out;
}

// $$ is the shell's own pid, so each script signals itself.
TEST_F(Fairness, AWorkerKilledFromOutsideIsTriedAgainThenAnsweredRetryLater) {
    TempFolder marks;
    const std::string mark = (marks.path() / "killed-once").string();
    struct Case {
        const char* what;
        std::vector<std::string> command;
        int status;
    };
    // Case 1: the first run creates the mark file and dies by SIGKILL, and the retry finds the
    // mark and answers empty rows. Case 2 dies by SIGTERM on every try. Case 3 dies by SIGSEGV.
    const Case cases[] = {
        {"killed once: the second worker answers",
         {"/bin/sh", "-c",
          "if [ -e " + mark + " ]; then cat >/dev/null; echo '{\"rows\":[]}'; else touch " + mark +
              "; kill -KILL $$; fi"},
         200},
        {"killed every time", {"/bin/sh", "-c", "kill -TERM $$"}, 503},
        {"its own crash stays the scan's fault", {"/bin/sh", "-c", "kill -SEGV $$"}, 422},
    };
    // Each case gets its own service, account and recognition command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceOptions options;
        options.recognition.command = c.command;
        RunningService service(options);
        register_account(service, "k@example.org");
        const std::string token = api::login(client, service.base_url(), "k@example.org", "123456");
        // upload_status gives the HTTP status of one upload.
        EXPECT_EQ(upload_status(service, token), c.status);
    }
}

TEST_F(Fairness, AccountsTakeTurnsForWorkers) {
    ServiceOptions options;
    // Each scan takes at least a second, and with one worker the scans run one after another.
    options.recognition.command = {"/bin/sh", "-c",
                                   "sleep 1; cat >/dev/null; echo '{\"rows\":[]}'"};
    options.recognition.workers = 1;
    RunningService service(options);
    const std::vector<std::string> tokens = signed_in_accounts(service, "w", 3);
    // The first account queues four scans; the others one each, a moment later.
    std::vector<std::future<Clock::time_point>> hog;
    // The token is copied into each task, so every task keeps its own.
    auto timed = [&](const std::string& token) {
        return std::async(std::launch::async, [&service, token] {
            EXPECT_EQ(upload_status(service, token), 200);
            return Clock::now();
        });
    };
    for (int i = 0; i < 4; ++i) hog.push_back(timed(tokens[0]));
    // The pause lets all four of the first account's scans queue before the others arrive.
    std::this_thread::sleep_for(200ms);
    auto second = timed(tokens[1]);
    auto third = timed(tokens[2]);
    const auto second_done = second.get();
    const auto third_done = third.get();
    std::vector<Clock::time_point> hog_done;
    for (auto& h : hog) hog_done.push_back(h.get());
    std::sort(hog_done.begin(), hog_done.end());
    // In arrival order, three of the first account's scans would finish before either other
    // account's. With turns, both finish before the first account's third.
    EXPECT_LT(second_done, hog_done[2]);
    EXPECT_LT(third_done, hog_done[2]);
}

TEST_F(Fairness, AScanAloneReadsOnTheFreeCoresAndTheTotalStaysBounded) {
    TempFolder marks;
    const std::string told = (marks.path() / "threads").string();
    ServiceOptions options;
    // The worker notes the threads it was given, then takes a second.
    options.recognition.command = {
        "/bin/sh", "-c",
        "for a; do case $a in threads=*) echo $a >>" + told +
            ";; esac; done; sleep 1; cat >/dev/null; echo '{\"rows\":[]}'",
        "worker"};
    // Two workers share three threads.
    options.recognition.workers = 2;
    options.recognition.threads = 3;
    RunningService service(options);
    const std::vector<std::string> tokens = signed_in_accounts(service, "t", 2);
    auto first = std::async(std::launch::async, [&] { return upload_status(service, tokens[0]); });
    // After 300 ms the first scan is still in its one-second sleep, so the second runs beside it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(upload_status(service, tokens[1]), 200);
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(upload_status(service, tokens[0]), 200);  // alone again: the threads came back
    // Alone: all three; beside a running one: one; alone again: all three.
    std::ifstream noted(told);
    std::stringstream text;
    text << noted.rdbuf();
    // One line is written per scan, in start order.
    EXPECT_EQ(text.str(), "threads=3\nthreads=1\nthreads=3\n");
}

TEST_F(Fairness, OneAccountCannotHoldTheUploadMemory) {
    ServiceOptions options;
    options.connections.idle_timeout = 2s;
    // Each account may hold 1 MiB of upload memory.
    options.connections.upload_memory_per_account = 1u << 20;
    RunningService service(options);
    register_account(service, "hog@example.org");
    register_account(service, "other@example.org");
    const std::string hog = api::login(client, service.base_url(), "hog@example.org", "123456");
    const std::string other = api::login(client, service.base_url(), "other@example.org", "123456");
    // The head declares a body of `length` bytes but sends only the opening boundary, leaving the
    // upload open.
    auto upload_head = [](const std::string& token, std::size_t length) {
        return "POST /v1/process HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n--b\r\n";
    };
    // A trickling upload holds most of the account's share ...
    RawClient trickle(service.port());
    // 900 KiB of the 1024 KiB share is claimed by a request that has barely started.
    trickle.send(upload_head(hog, 900 * 1024));
    std::this_thread::sleep_for(300ms);
    // ... so its next upload is refused at once, while another account's goes through.
    RawClient second(service.port());
    // Another 900 KiB would total 1800 KiB, more than 1024 KiB, so it is refused without waiting.
    second.send(upload_head(hog, 900 * 1024));
    const Answer refused = parse_answer(second.read_all());
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.detail(),
              "Слишком много файлов этой учётной записи принимается одновременно. Повторите "
              "отправку позже.");
    // The other account's share is separate, so its upload succeeds.
    EXPECT_EQ(upload_status(service, other), 200);
    // The trickle falls below the minimum rate and is cut soon after the grace time.
    const auto start = Clock::now();
    std::thread drip([&] {
        // One byte every 300 ms, for up to 6 s, stops as soon as send fails on the closed
        // connection.
        for (int i = 0; i < 20 && trickle.send("x"); ++i) std::this_thread::sleep_for(300ms);
    });
    // This waits until the server closes the connection. It must come before the 5 s limit, which
    // follows from the 2 s idle timeout and the grace time.
    trickle.read_all();
    EXPECT_TRUE(trickle.closed());
    EXPECT_LT(Clock::now() - start, 5s);
    drip.join();
}

TEST_F(Fairness, ClientsThatSendNothingMakeRoomNearTheConnectionLimit) {
    ServiceOptions options;
    // Three addresses with eight connections each take all 24 slots.
    options.connections.max_connections = 24;
    options.connections.max_per_client = 8;
    RunningService service(options);
    register_account(service, "real@example.org");
    // Three addresses fill every slot with connections that never send a request.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int a = 2; a <= 4; ++a)
        for (int i = 0; i < 8; ++i)
            silent.push_back(
                std::make_unique<RawClient>(service.port(), "127.0.0." + std::to_string(a)));
    // The pause lets the server accept every silent connection before the real client arrives.
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    EXPECT_EQ(sign_in_from(service, "127.0.0.1", "real@example.org", "123456").status, 200);
    // The real sign-in must succeed within 3 s, which means silent connections are dropped to make
    // room.
    EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace kalvido::server::testing
