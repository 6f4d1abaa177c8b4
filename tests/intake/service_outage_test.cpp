// The service away for a while: the scan stays in the folder and is sent again with a
// growing pause, the badge shows "offline" meanwhile, and the log has one Russian line per
// outage and nothing of the libraries' own text.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "intake_fixture.h"

namespace kalvido::folder_watch::testing {
namespace {

using namespace std::chrono_literals;

// One row of the TransientFailures table. The label names the generated test. The failures are
// queued ahead of a successful reply. The line is the start of the only log message expected for
// the outage, and WAIT_TAIL is added to it before the check.
struct OutageCase {
    const char* label;
    std::vector<FakeReply> failures;  // the first uploads' replies; the next one succeeds
    const char* line;
};

// gtest calls PrintTo to show a parameter in a failure report. Printing only the label keeps the
// reply lists out of that text.
void PrintTo(const OutageCase& c, std::ostream* out) {
    *out << c.label;
}

// Takes the reply by value and returns it with a Retry-After header added. The header value is the
// text the service would send, here a count of whole seconds.
FakeReply with_retry_after(FakeReply reply, const char* seconds) {
    reply.headers.emplace_back("Retry-After", seconds);
    return reply;
}

// Builds an otherwise successful empty-rows reply that the fake service holds back for the given
// delay. options() sets the upload timeout to one second, so slow(3s) makes the upload time out
// instead of failing with a status code.
FakeReply slow(std::chrono::milliseconds delay) {
    FakeReply reply = FakeReply::json(200, {{"rows", nlohmann::json::array()}});
    reply.delay = delay;
    return reply;
}

// Added to every expected outage line. Each test therefore checks the whole message: the cause,
// and the note that scans stay in the folder and are sent again.
const char* const WAIT_TAIL = ". Сканы ждут в папке, отправка повторится сама.";

class OutageTest : public IntakeTest {
protected:
    // Starts from quick() and tightens two limits. The one-second upload timeout is what turns
    // slow(3s) into a timeout. Capping the retry pause at 0.2 s keeps the growing pauses short, so
    // several retries fit well inside the 30 s limit of run_until_moved.
    WatchOptions options() {
        WatchOptions values = quick();
        values.upload_timeout_seconds = 1;
        values.longest_retry_seconds = 0.2;
        return values;
    }

    // Runs the watcher until the scan has left the folder, or the time is up.
    void run_until_moved(const config::Settings& values, std::chrono::seconds limit = 30s) {
        // Shared because the watcher thread keeps its own reference to the signal while this
        // function sets it.
        auto stop = std::make_shared<StopSignal>(false);
        const WatchOptions run_options = options();
        // The lambda captures values and run_options by reference, so the join below must happen
        // before this function returns.
        std::thread thread([&] { run_watch_thread(values, stop, run_options); });
        // The result of eventually is not checked here. If the scan never leaves in time, the run
        // is still stopped, and the checks in expect_one_outage report the failure.
        eventually([&] { return !fs::exists(scans / u8("лист.pdf")); }, limit);
        // Setting the signal must come before join. The watcher ends only once it sees the signal,
        // so joining first would wait forever.
        stop->store(true);
        thread.join();
    }

    // Checks the whole trace of one outage. The outage line appears exactly once, not once per
    // retry. There is one new-file line, so retries did not rediscover the scan. The recovery and
    // receipt lines are present. No raw library text appears. The badge sequence is exact. The
    // scan sits in the done folder, and no failed folder was created.
    void expect_one_outage(const std::string& line) {
        const auto messages = channels.messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
        EXPECT_EQ(channels.count_starting("Новый файл в папке: "), 1);
        EXPECT_TRUE(channels.has_message("Связь с сервисом восстановлена."));
        EXPECT_TRUE(channels.has_message("лист.pdf: записано чеков 1"));
        for (const auto& message : messages) {
            // These substrings would show up if a curl error, HTTP wording or the local address
            // leaked into a message.
            for (const char* raw : {"curl", "HTTP", "127.0.0.1", "Failed", "Failure", "Error"}) {
                EXPECT_EQ(message.find(raw), std::string::npos) << message;
            }
        }
        const auto& statuses = channels.statuses();
        // The badge must go offline once and online once again on recovery. A badge that changed
        // on every retry would fail this comparison.
        const std::vector<std::string> expected = {"connecting", "online", "offline", "online",
                                                   "stopped"};
        EXPECT_EQ(statuses, expected);
        EXPECT_TRUE(fs::exists(scans / u8(DONE_DIR_NAME) / u8("лист.pdf")));
        EXPECT_FALSE(fs::exists(scans / u8(FAILED_DIR_NAME)));
    }
};

class TransientFailures : public OutageTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(TransientFailures, KeepTheScanAndLogOneLine) {
    const auto& c = GetParam();
    // Queued replies are served in order before the default set on the next line, so only the last
    // upload gets the receipt.
    for (const auto& reply : c.failures) service.queue_reply("/v1/process", reply);
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {receipt("17410", "5.00")}}}));
    write_file(scans / u8("лист.pdf"), "scan");
    run_until_moved(settings());
    // One request per queued failure plus the successful one. For the overloaded case that is 3 +
    // 1 = 4 uploads.
    EXPECT_EQ(service.count("/v1/process"), c.failures.size() + 1);
    expect_one_outage(std::string(c.line) + WAIT_TAIL);
}

// Statuses 502, 504 and 500 all lead to one line. Status 503 leads to another line, whatever
// detail text it carries. Replies slower than the timeout lead to a third. The last lambda names
// each generated test by its label.
INSTANTIATE_TEST_SUITE_P(
    Service, TransientFailures,
    ::testing::Values(
        OutageCase{"bad_gateway",
                   {FakeReply::text(502, "<html>nginx</html>"), FakeReply::text(502, "")},
                   "Сервис временно недоступен"},
        OutageCase{
            "overloaded",
            {FakeReply::json(503, {{"detail", "Сервис перегружен: очередь сканов заполнена."}}),
             FakeReply::json(503, {{"detail", "очередь"}}),
             FakeReply::json(503, {{"detail", "очередь"}})},
            "Сервис перегружен"},
        OutageCase{"gateway_timeout", {FakeReply::text(504, "")}, "Сервис временно недоступен"},
        OutageCase{
            "server_error", {FakeReply::text(500, "Traceback ...")}, "Сервис временно недоступен"},
        OutageCase{"timed_out", {slow(3s), slow(3s)}, "Сервис не отвечает"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(OutageTest, TooManyRequestsWaitsAsLongAsTheServiceAsks) {
    // The 429 reply is served once, before the default success set on the next line.
    service.queue_reply("/v1/process", with_retry_after(FakeReply::text(429, "slow down"), "1"));
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {receipt("17410", "5.00")}}}));
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> uploads;
    // The handler returns an empty optional, so the queued and default replies are still served;
    // it only timestamps each upload. The mutex is needed because the handler may run on the
    // service's own thread while the test reads the vector afterwards.
    service.set_handler([&](const kalvido::testing::FakeRequest& request) {
        if (request.path == "/v1/process") {
            std::lock_guard<std::mutex> lock(mutex);
            uploads.push_back(std::chrono::steady_clock::now());
        }
        return std::optional<FakeReply>();
    });
    write_file(scans / u8("лист.pdf"), "scan");
    run_until_moved(settings());
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly two uploads: the refused one and the one after the requested wait.
    ASSERT_EQ(uploads.size(), 2u);
    // The run's own pause would be 0.02 s here; the service asked for one second.
    EXPECT_GE(uploads[1] - uploads[0], 950ms);
    // A 429 is reported with the same line as an overloaded service.
    expect_one_outage(std::string("Сервис перегружен") + WAIT_TAIL);
}

TEST_F(OutageTest, RefusedConnectionsWaitForTheServiceToComeBack) {
    // The test keeps its own service on a known port. It can then destroy the service and later
    // start a new one on the same port, so the tries in between meet refused connections.
    const int port = kalvido::testing::free_port();
    auto own = std::make_unique<FakeService>(port);
    own->set_reply("/v1/process", FakeReply::json(200, {{"rows", {receipt("17410", "5.00")}}}));
    auto values = settings();
    values["server_url"] = own->base_url();
    std::atomic<bool> gone{false};
    std::atomic<bool> restarting{false};
    std::atomic<bool> parked{false};
    std::atomic<bool> back{false};
    std::thread keeper([&] {
        // Gone before the scan is whole, back once the outage has shown.
        eventually([&] { return channels.count_starting("Слежу за папкой") > 0; });
        // Destroying the service before the scan is written means the first upload meets a closed
        // port.
        own.reset();
        gone = true;
        write_file(scans / u8("лист.pdf"), "scan");
        eventually([&] { return channels.count_starting("Нет связи с сервисом") > 0; });
        std::this_thread::sleep_for(300ms);
        // Started again only while the run pauses: a try in between would meet the new
        // service before it has its reply, and take its empty default for the answer.
        restarting = true;
        // Waits until the run is held inside its pause hook, so no upload is in flight while the
        // new service is started.
        eventually([&] { return parked.load(); });
        own = std::make_unique<FakeService>(port);
        own->set_reply("/v1/process", FakeReply::json(200, {{"rows", {receipt("17410", "5.00")}}}));
        back = true;
    });
    auto stop = std::make_shared<StopSignal>(false);
    WatchOptions run_options = options();
    // Replaces the run's own wait. It always sleeps one poll interval, whatever pause was asked
    // for. Once restarting is set, and until back is set, it marks parked and blocks until the
    // restarted service has its reply. After that it returns straight after the sleep.
    run_options.pause = [&, poll = run_options.poll_seconds](double) {
        std::this_thread::sleep_for(std::chrono::duration<double>(poll));
        if (!restarting.load() || back.load()) return;
        parked = true;
        eventually([&] { return back.load(); });
    };
    std::thread thread([&] { run_watch_thread(values, stop, run_options); });
    // Both conditions are needed: a pass that ran before back was set could not have moved the
    // scan.
    EXPECT_TRUE(eventually([&] { return back.load() && !fs::exists(scans / u8("лист.pdf")); }));
    stop->store(true);
    thread.join();
    // The keeper's last wait ended when back was set, so it has finished or is finishing by now.
    keeper.join();
    EXPECT_TRUE(gone.load());
    expect_one_outage(std::string("Нет связи с сервисом") + WAIT_TAIL);
    // Only the successful upload reached the restarted service; every earlier try met the closed
    // port.
    EXPECT_EQ(own->count("/v1/process"), 1u);
}

TEST_F(OutageTest, ServiceAwayAtTheStartIsWaitedFor) {
    const int port = kalvido::testing::free_port();
    auto values = settings();
    // Nothing listens on this free port, so the run cannot reach the service from the start.
    values["server_url"] = "http://127.0.0.1:" + std::to_string(port);
    auto stop = std::make_shared<StopSignal>(false);
    const WatchOptions run_options = options();
    std::thread thread([&] { run_watch_thread(values, stop, run_options); });
    ASSERT_TRUE(eventually([&] { return channels.count_starting("Нет связи с сервисом") > 0; }));
    std::this_thread::sleep_for(500ms);  // several tries meanwhile, no further line
    // Starting a service on the same port lets the next try get through. The object lives until
    // the end of the test, after the join.
    FakeService own(port);
    EXPECT_TRUE(
        eventually([&] { return channels.has_message("Слежу за папкой: " + text(scans)); }));
    stop->store(true);
    thread.join();
    // Still one outage line after the several refused tries of the half-second wait.
    EXPECT_EQ(channels.count_starting("Нет связи с сервисом"), 1);
    // Only the first, second and last badge states are fixed. The badge goes offline straight
    // after connecting, never online first.
    EXPECT_EQ(channels.statuses().front(), "connecting");
    EXPECT_EQ(channels.statuses()[1], "offline");
    EXPECT_EQ(channels.statuses().back(), "stopped");
}

}  // namespace
}  // namespace kalvido::folder_watch::testing
