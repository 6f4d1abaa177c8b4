// Whole watcher runs against the fake service, stepped pass by pass through the pause seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "intake_fixture.h"

namespace kalvido::folder_watch::testing {
namespace {

// Adds a record of the pass in which each upload arrived. The pass number is read from the
// SteppedRun while the service handles the request.
class WatchRunTest : public IntakeTest {
protected:
    // Records the pass in which each upload arrived, by file name.
    void record_upload_passes(SteppedRun& run) {
        // Requests without a file part, such as sign-in, are not recorded. Returning nullopt lets
        // the service send its normal reply.
        service.set_handler(
            [this, &run](const kalvido::testing::FakeRequest& request) -> std::optional<FakeReply> {
                if (request.path == "/v1/process" && request.part("file")) {
                    // The handler may run while the test thread reads the list, hence the lock on
                    // both sides.
                    std::lock_guard<std::mutex> guard(mutex_);
                    upload_passes_.emplace_back(request.part("file")->filename, run.pass());
                }
                return std::nullopt;
            });
    }
    // Returns a copy made under the lock, so callers can inspect it without holding the mutex.
    std::vector<std::pair<std::string, int>> upload_passes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return upload_passes_;
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, int>> upload_passes_;
};

struct StabilityCase {
    const char* label;
    std::string initial;
    // What happens to the file in the n-th pause.
    std::map<int, std::string> actions;  // "grow", "hide", "restore"
    // The pass whose upload is expected. It is the third pass in a row that finds the file at one
    // non-empty size; see the table below.
    int processed_in_pass;
};

void PrintTo(const StabilityCase& c, std::ostream* out) {
    *out << c.label;
}

class StabilityTest : public WatchRunTest, public ::testing::WithParamInterface<StabilityCase> {};

// No reply is set for /v1/process, and the test waits for the scan in the failed folder. Each case
// therefore ends after exactly one upload, whose bytes must match content, which is kept in step
// with every change.
TEST_P(StabilityTest, ProcessedOnTheThirdPassAtOneSize) {
    const auto& c = GetParam();
    const auto file = scans / u8("скан.pdf");
    // Lies outside the watched folder, in the scan root. Renaming the file there makes it vanish
    // from the watcher's view without deleting it.
    const auto hidden = scan_root.path() / u8("скан.pdf");
    write_file(file, c.initial);
    std::string content = c.initial;
    SteppedRun run;
    record_upload_passes(run);
    // Pause n follows pass n, so a change made in pause n is first seen in pass n + 1.
    run.on_pause = [&](int n) {
        const auto action = c.actions.find(n);
        if (action == c.actions.end()) return;
        if (action->second == "grow") {
            append_file(file, "+");
            content += "+";
        } else if (action->second == "rewrite") {
            // Same size, new content and time: a rescan under the same name.
            content.assign(content.size(), 'r');
            write_file(file, content);
            // Pushes the modification time forward by 2 s. A rewrite at the same size then differs
            // in time even when the write landed in the same clock tick.
            fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
        } else if (action->second == "hide") {
            fs::rename(file, hidden);
        } else {
            fs::rename(hidden, file);
        }
    };
    run.start(settings());
    ASSERT_TRUE(
        eventually([&] { return fs::exists(scans / u8(FAILED_DIR_NAME) / u8("скан.pdf")); }));
    run.finish();

    const auto passes = upload_passes();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].second, c.processed_in_pass);
    // The uploaded bytes must be the last version of the file, not one read before a later change.
    EXPECT_EQ(service.requests_to("/v1/process")[0].part("file")->bytes, content);
}

// In "grows_before_third_pass", the file grows in pause 2. Pass 3 sees the new size, and passes 4
// and 5 find it unchanged, so it is uploaded in pass 5. "moved_away_and_back" is hidden for pass 3
// and back for pass 4, so 4, 5, 6 give 6. "empty_then_filled" is filled in pause 5, so 6, 7, 8
// give 8.
INSTANTIATE_TEST_SUITE_P(
    Passes, StabilityTest,
    ::testing::Values(
        StabilityCase{"unchanged", "scan", {}, 3},
        // An empty file is no scan yet, however long it stays empty.
        StabilityCase{"empty_then_filled", "", {{5, "grow"}}, 8},
        StabilityCase{"same_size_rewritten", "scan", {{2, "rewrite"}}, 5},
        StabilityCase{"grows_before_third_pass", "scan", {{2, "grow"}}, 5},
        StabilityCase{
            "grows_for_a_while", "scan", {{1, "grow"}, {2, "grow"}, {3, "grow"}, {4, "grow"}}, 7},
        StabilityCase{"moved_away_and_back", "scan", {{2, "hide"}, {3, "restore"}}, 6}),
    [](const auto& info) { return std::string(info.param.label); });

// The files are written in reverse order. Both are stable together and are uploaded in pass 3,
// a.pdf first.
TEST_F(WatchRunTest, StableFilesOfOnePassGoInNameOrderThroughOneClient) {
    write_file(scans / u8("b.pdf"), "second");
    write_file(scans / u8("a.pdf"), "first");
    // Both uploads get the same receipt, so the second sheet is reported as a repeat.
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {receipt("1", "10.00")}}}));
    SteppedRun run;
    record_upload_passes(run);
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return fs::exists(scans / u8(DONE_DIR_NAME) / u8("b.pdf")); }));
    run.finish();

    const std::vector<std::pair<std::string, int>> expected = {{"a.pdf", 3}, {"b.pdf", 3}};
    EXPECT_EQ(upload_passes(), expected);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 4u);  // one sign-in, two uploads, the run's own sign-out
    EXPECT_EQ(requests[0].path, "/v1/login");
    EXPECT_EQ(requests[3].path, "/v1/logout");
    EXPECT_EQ(requests[3].header("Authorization"), "Bearer tok-1");
    // An equal remote port on every request means they all came over the same connection.
    for (const auto& request : requests) EXPECT_EQ(request.remote_port, requests[0].remote_port);
    // The first receipt went into the table; the second sheet repeated it.
    EXPECT_EQ(csv_records(), 1);
    EXPECT_TRUE(channels.has_message("a.pdf: записано чеков 1"));
    EXPECT_TRUE(
        channels.has_message("b.pdf: лист повторный, все чеки уже были записаны раньше (1)"));
}

TEST_F(WatchRunTest, StopDuringTheFirstFileLeavesTheSecondUnstarted) {
    write_file(scans / u8("b.pdf"), "second");
    write_file(scans / u8("a.pdf"), "first");
    SteppedRun run;
    service.set_handler(
        [&](const kalvido::testing::FakeRequest& request) -> std::optional<FakeReply> {
            // The stop signal is set while the first upload is being handled, so the run ends
            // before it starts b.pdf.
            if (request.path == "/v1/process") run.stop->store(true);
            return std::nullopt;
        });
    run.start(settings());
    run.join();  // ends by itself once it has seen its signal

    EXPECT_EQ(service.count("/v1/process"), 1u);
    // The interrupted first file ends in the failed folder. b.pdf stays where it was and is never
    // announced.
    EXPECT_TRUE(fs::exists(scans / u8(FAILED_DIR_NAME) / u8("a.pdf")));
    EXPECT_TRUE(fs::exists(scans / u8("b.pdf")));
    EXPECT_EQ(run.pauses.load(), 3);  // the run ended after the pause that followed pass 3
    EXPECT_FALSE(channels.has_message("Новый файл в папке: b.pdf"));
    const std::vector<std::string> statuses = {"connecting", "online", "stopped"};
    EXPECT_EQ(channels.statuses(), statuses);
}

TEST_F(WatchRunTest, FolderVanishesAndComesBackWhileOnline) {
    write_file(scans / u8("a.pdf"), "scan");
    const auto away = scan_root.path() / u8("унесено");
    SteppedRun run;
    record_upload_passes(run);
    run.on_pause = [&](int n) {
        // The folder is gone for passes 2 and 3, which gives two read-error lines. It is back for
        // pass 4.
        if (n == 1) fs::rename(scans, away);
        if (n == 3) fs::rename(away, scans);
    };
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return fs::exists(scans / u8(FAILED_DIR_NAME) / u8("a.pdf")); }));
    run.finish();

    EXPECT_EQ(channels.count_starting("Не удалось прочитать папку " + text(scans) + ": "), 2);
    // Counting starts again from 1 when the folder is back (pass 4).
    const std::vector<std::pair<std::string, int>> expected = {{"a.pdf", 6}};
    EXPECT_EQ(upload_passes(), expected);
    // A missing folder leaves the badge online; no error state is shown for it.
    const std::vector<std::string> statuses = {"connecting", "online", "stopped"};
    EXPECT_EQ(channels.statuses(), statuses);
}

struct StatusCase {
    const char* label;
    // Alters the fake service or the settings before the run starts.
    std::function<void(FakeService&, config::Settings&, const fs::path& scans)> prepare;
    // When set, the stop signal is raised before the run starts, and the expected statuses then
    // end with "stopped".
    bool stop_at_start;
    std::vector<std::string> statuses;
    std::vector<std::string> messages;  // exact, or a prefix when ending in "…"
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.label;
}

class StatusTest : public WatchRunTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, StatusesAndLinesOfARun) {
    const auto& c = GetParam();
    auto values = settings();
    c.prepare(service, values, scans);
    SteppedRun run;
    if (c.stop_at_start) run.stop->store(true);
    // Every pause raises the stop signal, so no run goes past the pause after its first pass.
    run.on_pause = [&](int) { run.stop->store(true); };
    run.start(values);
    run.join();

    EXPECT_EQ(channels.statuses(), c.statuses);
    const auto messages = channels.messages();
    // Message counts must match exactly, so any extra line fails even if the expected ones are
    // present.
    ASSERT_EQ(messages.size(), c.messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        std::string expected = c.messages[i];
        const auto slot = expected.find("{scans}");
        // 7 is the length of "{scans}", which is replaced with the fixture's scans path.
        if (slot != std::string::npos) expected.replace(slot, 7, text(scans));
        // The ellipsis is several bytes in UTF-8, so its byte size is used. rfind at position 0
        // returning 0 means the message starts with the expected prefix.
        const std::string ellipsis = "…";
        if (expected.size() >= ellipsis.size() &&
            expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
            expected.resize(expected.size() - ellipsis.size());
            EXPECT_EQ(messages[i].rfind(expected, 0), 0u) << messages[i];
        } else {
            EXPECT_EQ(messages[i], expected);
        }
    }
}

void missing_folder(FakeService&, config::Settings& values, const fs::path& scans) {
    // Points at a subfolder that does not exist, which ends the run with a config error.
    values["scan_folder"] = text(scans / u8("нет"));
}
void rejected(FakeService& service, config::Settings&, const fs::path&) {
    service.set_reply("/v1/login", FakeReply::json(401, {{"detail", "Неверная почта или пароль"}}));
}
void wrong_address(FakeService& service, config::Settings&, const fs::path&) {
    // A 404 at sign-in counts as the service being unavailable, not as an authorisation error.
    service.set_reply("/v1/login", FakeReply::text(404, "no such route"));
}
void no_password(FakeService&, config::Settings& values, const fs::path&) {
    // Without a password the run reports offline with the settings error in its line, rather than
    // an authorisation error.
    values.erase("password");
}
void signed_in(FakeService&, config::Settings&, const fs::path&) {}

// Joined with the platform's own separator, because the message shows the path as the platform
// writes it.
const std::vector<std::string> config_error_lines = {
    std::string("Папка со сканами не найдена: {scans}") +
    static_cast<char>(fs::path::preferred_separator) + "нет"};
const std::vector<std::string> auth_error_lines = {"Не удалось войти: Неверная почта или пароль",
                                                   "Проверьте почту и пароль в настройках."};
const std::vector<std::string> online_lines = {
    "Слежу за папкой: {scans}", "Отсканируйте чеки в эту папку — строки появятся в таблице сами."};

INSTANTIATE_TEST_SUITE_P(
    Runs, StatusTest,
    ::testing::Values(
        StatusCase{"config_error",
                   missing_folder,
                   false,
                   {"connecting", "config_error"},
                   config_error_lines},
        StatusCase{"config_error_stopped",
                   missing_folder,
                   true,
                   {"connecting", "config_error", "stopped"},
                   config_error_lines},
        StatusCase{"auth_error", rejected, false, {"connecting", "auth_error"}, auth_error_lines},
        StatusCase{"auth_error_stopped",
                   rejected,
                   true,
                   {"connecting", "auth_error", "stopped"},
                   auth_error_lines},
        StatusCase{"offline",
                   wrong_address,
                   false,
                   {"connecting", "offline"},
                   {"Сервис временно недоступен: сервис ответил кодом 404"}},
        StatusCase{
            "offline_without_password",
            no_password,
            true,
            {"connecting", "offline", "stopped"},
            {"Сервис временно недоступен: SettingsError: в настройках нет почты или пароля"}},
        StatusCase{"online_then_stopped",
                   signed_in,
                   false,
                   {"connecting", "online", "stopped"},
                   online_lines}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(WatchRunTest, TildeMeansTheHomeFolder) {
    // The home folder is HOME on POSIX systems, the profile folder on Windows.
#ifdef _WIN32
    const char* home_variable = "USERPROFILE";
#else
    const char* home_variable = "HOME";
#endif
    auto values = settings();
    values["scan_folder"] = "~/Сканы";
    {
        // HOME, or the profile folder on Windows, points at the scan root only inside this block.
        // The expected line shows that "~/Сканы" resolved to the fixture's scans folder.
        kalvido::testing::ScopedEnv home(home_variable, text(scan_root.path()));
        SteppedRun run;
        run.on_pause = [&](int) { run.stop->store(true); };
        run.start(values);
        run.join();
    }
    EXPECT_TRUE(channels.has_message("Слежу за папкой: " + text(scans)));
}

}  // namespace
}  // namespace kalvido::folder_watch::testing
