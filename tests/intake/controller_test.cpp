// FolderController: one run at a time, fresh stop signals, serialised starts and stops.
#include <gtest/gtest.h>

#include "intake_fixture.h"

namespace kalvido::folder_watch::testing {
namespace {

using namespace std::chrono_literals;

class ControllerTest : public IntakeTest {
protected:
    // Statuses come from the watcher thread, so this waits up to 10 s for the whole list. Exact
    // equality also catches an extra status.
    bool statuses_are(const std::vector<std::string>& expected) {
        return eventually([&] { return channels.statuses() == expected; }, 10s);
    }
};

TEST_F(ControllerTest, StopWithoutARunDoesNothing) {
    FolderController controller(quick());
    controller.stop();
    controller.stop();
    EXPECT_FALSE(controller.is_running());
    // The pause gives any stray thread time to post, so an empty channel means nothing was posted.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(channels.statuses().empty());
    EXPECT_TRUE(channels.lines().empty());
}

// A second start must stop the first run, which posts "stopped", and then open a new session.
TEST_F(ControllerTest, StartTwiceStopsTheFirstRunWithItsOwnSignal) {
    FolderController controller(quick());
    controller.start(settings());
    ASSERT_TRUE(statuses_are({"connecting", "online"}));
    controller.start(settings());
    EXPECT_TRUE(controller.is_running());
    ASSERT_TRUE(statuses_are({"connecting", "online", "stopped", "connecting", "online"}));
    // live_runs counts threads still alive, so the first run must already be gone.
    EXPECT_EQ(live_runs(), 1);
    // The second run is not stopped by the first one's signal.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(controller.is_running());
    controller.stop();
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(live_runs(), 0);
    EXPECT_EQ(channels.statuses().back(), "stopped");
    // Two logins and two logouts mean one session per run.
    EXPECT_EQ(service.count("/v1/login"), 2u);
    // Each run ended the session it had opened.
    EXPECT_EQ(service.count("/v1/logout"), 2u);
}

TEST_F(ControllerTest, BlankFolderStopsTheRunAndStartsNone) {
    FolderController controller(quick());
    controller.start(settings());
    ASSERT_TRUE(statuses_are({"connecting", "online"}));
    auto blank = settings();
    // Spaces, a tab and the ideographic space U+3000 all count as blank.
    blank["scan_folder"] = " \t\u3000";
    controller.start(blank);
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(live_runs(), 0);
    std::this_thread::sleep_for(50ms);
    const std::vector<std::string> expected = {"connecting", "online", "stopped"};
    EXPECT_EQ(channels.statuses(), expected);
}

// A missing scan folder ends the run by itself with config_error.
TEST_F(ControllerTest, RunThatEndedByItselfIsNotRunningAndPostsNothingMore) {
    auto values = settings();
    values["scan_folder"] = text(scans / u8("нет"));
    FolderController controller(quick());
    controller.start(values);
    ASSERT_TRUE(statuses_are({"connecting", "config_error"}));
    EXPECT_TRUE(eventually([&] { return !controller.is_running(); }));
    // Stopping a run that has already ended must post no further "stopped".
    controller.stop();
    std::this_thread::sleep_for(50ms);
    const std::vector<std::string> expected = {"connecting", "config_error"};
    EXPECT_EQ(channels.statuses(), expected);
}

TEST_F(ControllerTest, RunKeepsTheRecordItWasStartedWith) {
    auto values = settings();
    FolderController controller(quick());
    // The run works on a copy of the settings, so a later change does not reach its login.
    controller.start(values);
    values["password"] = "changed";
    ASSERT_TRUE(statuses_are({"connecting", "online"}));
    controller.stop();
    const auto logins = service.requests_to("/v1/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].json.value("password", ""), "secret-1");
}

// stop(0.2) gives up after 0.2 s while the reply takes 1.5 s. The controller forgets the run
// without joining it.
TEST_F(ControllerTest, StopThatRunsOutForgetsTheRunWhichFinishesItsFileLater) {
    write_file(scans / u8("a.pdf"), "scan");
    FakeReply slow = FakeReply::json(200, {{"rows", {receipt("5", "5.00")}}});
    slow.delay = 1500ms;
    service.set_reply("/v1/process", slow);
    FolderController controller(quick());
    controller.start(settings());
    // Two requests mean the login and the upload.
    ASSERT_TRUE(service.wait_for_requests(2, 10s));  // sign-in and the upload under way

    const auto before = std::chrono::steady_clock::now();
    controller.stop(0.2);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(waited, 1s);
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(live_runs(), 1);
    // No "stopped" yet, because the run has not ended.
    EXPECT_FALSE(channels.statuses().back() == "stopped");

    // The abandoned run finishes the scan, then sees its signal.
    ASSERT_TRUE(eventually([] { return live_runs() == 0; }));
    // The abandoned run still moves the scan to the done folder and writes its one record before
    // it posts "stopped".
    EXPECT_TRUE(fs::exists(scans / u8(DONE_DIR_NAME) / u8("a.pdf")));
    EXPECT_EQ(csv_records(), 1);
    EXPECT_EQ(channels.statuses().back(), "stopped");
}

TEST_F(ControllerTest, StopRacingStartEndsWithTheNewRunKnown) {
    // Each pass pauses long enough that the stop below is still waiting when start comes.
    WatchOptions options = quick();
    // With a 0.6 s poll, each pass waits long enough that the stop below is still waiting when the
    // start arrives.
    options.poll_seconds = 0.6;
    FolderController controller(options);
    controller.start(settings());
    ASSERT_TRUE(statuses_are({"connecting", "online"}));

    // Start comes while stop is still waiting. Start must wait for the stop, then launch a new run
    // that the controller tracks.
    std::thread stopper([&] { controller.stop(); });
    std::this_thread::sleep_for(150ms);  // the stop is now waiting for the run
    std::thread starter([&] { controller.start(settings()); });
    stopper.join();
    starter.join();

    EXPECT_TRUE(controller.is_running());
    ASSERT_TRUE(statuses_are({"connecting", "online", "stopped", "connecting", "online"}));
    EXPECT_EQ(live_runs(), 1);
    controller.stop();
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(live_runs(), 0);
}

TEST_F(ControllerTest, ShutdownNeverWaitsAndRefusesLaterStarts) {
    write_file(scans / u8("a.pdf"), "scan");
    FakeReply slow = FakeReply::json(200, {{"rows", nlohmann::json::array()}});
    slow.delay = 3s;
    service.set_reply("/v1/process", slow);
    FolderController controller(quick());
    controller.start(settings());
    ASSERT_TRUE(service.wait_for_requests(2, 10s));  // the upload is under way

    // The stop blocks on a 3 s upload; shutdown must return before that run ends.
    std::thread stopper([&] { controller.stop(); });  // holds the lock while it waits
    std::this_thread::sleep_for(100ms);
    controller.shutdown();
    EXPECT_EQ(live_runs(), 1);  // returned while the run was still uploading
    stopper.join();
    EXPECT_EQ(live_runs(), 0);

    // Any start after shutdown is refused without posting a status.
    controller.start(settings());
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(live_runs(), 0);
    const std::vector<std::string> expected = {"connecting", "online", "stopped"};
    EXPECT_EQ(channels.statuses(), expected);
    // The run ending after shutdown signs out of nothing.
    EXPECT_EQ(service.count("/v1/logout"), 0u) << "closing waits for no sign-out";
}

// Destroying the controller signals its run and returns. The run ends afterwards and posts
// "stopped".
TEST_F(ControllerTest, DestroyedControllerSignalsItsRunWithoutWaiting) {
    {
        FolderController controller(quick());
        controller.start(settings());
        ASSERT_TRUE(statuses_are({"connecting", "online"}));
    }
    EXPECT_TRUE(eventually([] { return live_runs() == 0; }));
    EXPECT_TRUE(statuses_are({"connecting", "online", "stopped"}));
}

}  // namespace
}  // namespace kalvido::folder_watch::testing
