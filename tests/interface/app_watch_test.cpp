// Watching as the window drives it: the status screen's poll, folder saves, the password
// change from settings, sign-out, help's way back, and closing the window mid-request.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app_fixture.h"
#include "common/channels.h"
#include "intake/folder_watch.h"

namespace kalvido::testing {
namespace {

using namespace std::chrono_literals;

const char* const EMAIL = "anna@example.ru";

// The start_complete helper writes email, password and the scan folder, starts the app, and waits
// until the badge says it is watching. Every test on this fixture begins from a signed-in, running
// watcher, with exactly one login already made.
class Watching : public AppTest {
protected:
    void start_complete() {
        write_settings({{"email", EMAIL}, {"password", "secret1"}, {"scan_folder", folder()}});
        start();
        ASSERT_EQ(screen(), "status");
        // Waiting for the watching badge means the run's first login has reached the fake service;
        // later login counts build on this one.
        ASSERT_TRUE(wait_until([&] { return badge_text().find("Слежу") != std::string::npos; }));
    }
    // The temporary scans folder itself serves as the watched folder.
    std::string folder() const { return scans.path().string(); }
};

// Two lines and two statuses are put straight into the shared queues. The poll must append both
// lines in posting order but show only the last status: AuthError wins over Offline on the badge.
TEST_F(Watching, PollShowsEveryWaitingLineAndOnlyTheNewestStatus) {
    start_complete();
    common::log_queue().put("10:00:01  первая");
    common::log_queue().put("10:00:02  вторая");
    common::status_queue().put(common::WatchStatus::Offline);
    common::status_queue().put(common::WatchStatus::AuthError);
    // Lines are taken in order, so seeing the second one means the poll has drained both queues.
    ASSERT_TRUE(wait_until([&] { return log_text().find("вторая") != std::string::npos; }));
    EXPECT_NE(log_text().find("10:00:01  первая\n10:00:02  вторая"), std::string::npos)
        << log_text();
    EXPECT_EQ(badge_text(), "  ●  Ошибка входа — проверьте пароль  ");
    // The status screen names the watched folder in its label.
    EXPECT_NE(text("folder_label").find(folder()), std::string::npos);
}

// While settings is shown, no screen drains the queues, so the line and both statuses wait there.
// Coming back builds a new status screen, which takes them at once. The later Online status wins
// over Offline.
TEST_F(Watching, LinesPostedElsewhereWaitForTheStatusScreen) {
    start_complete();
    click("settings_button");
    ASSERT_EQ(screen(), "settings");
    EXPECT_EQ(text("email_value"), EMAIL);
    common::log_queue().put("10:00:03  пока открыты настройки");
    common::status_queue().put(common::WatchStatus::Offline);
    common::status_queue().put(common::WatchStatus::Online);
    // settle gives any stray poll time to run; the queue must still hold the line afterwards.
    settle(100ms);
    // Nobody took them while the status screen was away.
    EXPECT_FALSE(common::log_queue().empty());

    click("back_button");
    ASSERT_EQ(screen(), "status");
    // A fresh status screen: the newest status and the waiting line show at once.
    EXPECT_NE(log_text().find("пока открыты настройки"), std::string::npos);
    EXPECT_EQ(badge_text(), "  ●  Слежу за папкой  ");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(app->watcher().is_running());
}

// A line taken before opening settings must come back from history on the new status screen,
// exactly once and before newer lines. The badge keeps the run's last status instead of resetting.
TEST_F(Watching, BackFromSettingsShowsTheCurrentStatusAndThisRunsLinesAtOnce) {
    start_complete();
    common::log_queue().put("10:00:01  до настроек");
    ASSERT_TRUE(wait_until([&] { return log_text().find("до настроек") != std::string::npos; }));
    click("settings_button");
    click("back_button");
    ASSERT_EQ(screen(), "status");
    // Nothing new was posted: the badge is the run's status, not "connecting".
    EXPECT_EQ(badge_text(), "  ●  Слежу за папкой  ");
    // The trailing newline shows the historic line was written as a whole line, ahead of anything
    // appended later.
    EXPECT_NE(log_text().find("10:00:01  до настроек\n"), std::string::npos) << log_text();

    common::log_queue().put("10:00:02  после");
    ASSERT_TRUE(wait_until([&] { return log_text().find("после") != std::string::npos; }));
    const std::string shown = log_text();
    // Each line once, in order.
    EXPECT_EQ(shown.find("до настроек"), shown.rfind("до настроек"));
    EXPECT_LT(shown.find("до настроек"), shown.find("после"));
}

TEST_F(Watching, HistoryKeepsOnlyTheNewestLines) {
    start_complete();
    for (std::size_t i = 0; i < app::LOG_HISTORY_LINES + 5; ++i) {
        common::log_queue().put("строка " + std::to_string(i));
    }
    // Waiting for the last index, LOG_HISTORY_LINES + 4, ensures every posted line has been taken
    // from the queue.
    ASSERT_TRUE(wait_until([&] {
        return log_text().find("строка " + std::to_string(app::LOG_HISTORY_LINES + 4)) !=
               std::string::npos;
    }));
    // Going to help and back replaces the status screen, so the text checked next comes only from
    // kept history.
    click("help_button");
    click("back_button");
    const std::string shown = log_text();
    // The newline in the search stops "строка 4" from matching the start of "строка 40" and the
    // like.
    EXPECT_EQ(shown.find("строка 4\n"), std::string::npos);
    EXPECT_NE(shown.find("строка 5\n"), std::string::npos) << shown.substr(0, 80);
    EXPECT_GE(static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')),
              app::LOG_HISTORY_LINES);
    EXPECT_LE(static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')),
              app::LOG_HISTORY_LINES + 5);
}

struct FolderSave {
    const char* name;
    // When true, blanks are typed instead of a folder path, which turns watching off.
    bool empty;
};

class SaveFolder : public Watching, public ::testing::WithParamInterface<FolderSave> {};

// Saving a folder from settings disables the save button while the watcher restarts in the
// background. When the restart ends, a box is shown and the status screen appears. A blank-only
// entry saves "" and leaves the watcher stopped.
TEST_P(SaveFolder, RestartsWatchingThenShowsItsBoxAndTheStatus) {
    start_complete();
    click("settings_button");
    const std::filesystem::path other = scans.path() / "Другая папка";
    type("folder_field", GetParam().empty ? "   " : other.string());
    click("save_folder_button");
    // This is checked right after the click, before events run, so the button must be disabled at
    // once, while the restart is still under way.
    EXPECT_FALSE(find<QAbstractButton>("save_folder_button")->isEnabled());

    const auto* box = wait_for_box("Готово");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text, GetParam().empty ? std::string("Слежение за папкой выключено.")
                                          : "Папка сохранена:\n" + other.string());
    ASSERT_EQ(screen(), "status");
    // file_settings reads the file on disk, so this shows the folder was written out and not only
    // kept in memory.
    EXPECT_EQ(config::text_of(file_settings(), "scan_folder"),
              GetParam().empty ? std::string() : other.string());
    if (GetParam().empty) {
        EXPECT_EQ(
            text("folder_label").rfind("Папка для сканов не выбрана — откройте настройки.", 0), 0u);
        EXPECT_FALSE(app->watcher().is_running());
        // The stopped run's last word reaches the badge.
        EXPECT_TRUE(wait_until([&] { return badge_text() == "  ●  Остановлен  "; }))
            << badge_text();
    } else {
        EXPECT_TRUE(app->watcher().is_running());
        EXPECT_TRUE(wait_until([&] { return badge_text() == "  ●  Слежу за папкой  "; }));
        // The new run signed in afresh.
        EXPECT_EQ(service.count("/v1/login"), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(App, SaveFolder,
                         ::testing::Values(FolderSave{"Folder", false}, FolderSave{"Empty", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Settings is left before events run, so the restart's finish arrives while another screen is
// shown. It is then dropped: there is no box and no screen change, and the generation stays put.
// The emptied folder is still kept in settings.
TEST_F(Watching, RestartFinishIsDroppedWhenSettingsWereLeft) {
    start_complete();
    click("settings_button");
    type("folder_field", "");
    click("save_folder_button");
    // Left before any event could deliver the restart's end.
    click("back_button");
    ASSERT_EQ(screen(), "status");
    const int generation = app->generation();
    // Once background threads reach zero the restart has ended. settle then gives its delivery the
    // chance to run, which must not change anything.
    ASSERT_TRUE(wait_until([] { return app::background_threads() == 0; }));
    settle(50ms);
    EXPECT_EQ(app->generation(), generation);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(config::text_of(app->settings(), "scan_folder"), "");
}

// Opened from settings, the reset screen is filled with the account's address, and back returns to
// settings rather than welcome. The full send and confirm path stores the new password and
// restarts watching with it.
TEST_F(Watching, PasswordChangeFromSettingsRestartsWatching) {
    start_complete();
    click("settings_button");
    click("change_password_button");
    ASSERT_EQ(screen(), "reset");
    EXPECT_EQ(text("email_field"), EMAIL);
    click("back_button");
    ASSERT_EQ(screen(), "settings");
    click("change_password_button");
    click("send_button");
    // The code step appears only after the send request to the fake service has answered.
    ASSERT_TRUE(wait_until([&] { return find<QWidget>("code_box")->isVisible(); }));
    type("code_field", "9999");
    type("password_field", "changed-pw");
    click("confirm_button");
    const auto* box = wait_for_box("Готово");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text, "Пароль изменён, приём чеков перезапущен.");
    EXPECT_EQ(screen(), "status");
    // The in-memory store keeps the password under the account's address.
    EXPECT_EQ(store->entries[EMAIL], "changed-pw");
    // The restarted run signs in with the new password.
    ASSERT_TRUE(wait_until([&] { return service.count("/v1/login") == 2; }));
    // The second login, made by the restarted run, must send the new password.
    EXPECT_EQ(service.requests_to("/v1/login")[1].json["password"], "changed-pw");
}

TEST_F(Watching, SignOutCancelledChangesNothing) {
    start_complete();
    // Answers are taken oldest first; false answers the question as if "Отмена" had been pressed.
    answers = {false};
    click("logout_button");
    // The question is shown within the click itself, so the box is already recorded without
    // waiting.
    ASSERT_EQ(boxes.size(), 1u);
    const auto& box = boxes[0];
    EXPECT_EQ(box.kind, app::message_box::Kind::Question);
    EXPECT_EQ(box.title, "Выход");
    EXPECT_EQ(box.text,
              "Выйти из аккаунта? Почта и пароль будут удалены с этого компьютера, для приёма "
              "чеков нужно будет войти снова.");
    EXPECT_EQ(box.buttons, (std::vector<std::string>{"Отмена", "Выйти"}));
    EXPECT_EQ(screen(), "status");
    EXPECT_EQ(config::text_of(file_settings(), "email"), EMAIL);
    EXPECT_EQ(store->entries[EMAIL], "secret1");
    EXPECT_TRUE(app->watcher().is_running());
}

// Confirming removes email and password from memory, from the file and from the credential store.
// scan_folder and server_url stay on disk, so signing in again skips the folder screen.
TEST_F(Watching, SignOutConfirmedForgetsTheAccountAndKeepsTheFolder) {
    start_complete();
    click("settings_button");
    answers = {true};
    click("logout_button");
    EXPECT_EQ(screen(), "welcome");
    EXPECT_FALSE(app->settings().contains("email"));
    EXPECT_FALSE(app->settings().contains("password"));
    const config::Settings on_disk = file_settings();
    EXPECT_FALSE(on_disk.contains("email"));
    EXPECT_EQ(config::text_of(on_disk, "scan_folder"), folder());
    EXPECT_EQ(config::text_of(on_disk, "server_url"), service.base_url());
    // The credential store is emptied along with the settings.
    EXPECT_TRUE(store->entries.empty());
    EXPECT_TRUE(wait_until([&] { return !app->watcher().is_running(); }));
    // The stopped run ended its own session on the service.
    ASSERT_TRUE(wait_until([&] { return service.count("/v1/logout") == 1; }));

    // The folder is still known: signing in again goes straight to watching.
    click("login_button");
    type("email_field", EMAIL);
    type("password_field", "secret1");
    click("login_button");
    // Because scan_folder survived, login leads straight to status instead of the folder screen.
    ASSERT_TRUE(wait_until([&] { return screen() == "status"; }));
    EXPECT_TRUE(app->watcher().is_running());

    // Signing out ends that sign-in's session on the service too, in the background, and
    // the new run's own.
    click("settings_button");
    answers = {true};
    click("logout_button");
    EXPECT_EQ(screen(), "welcome");
    // Three logouts in all: one from stopping the first run, then two after the second sign-out,
    // for the sign-in's session and for the new run's.
    ASSERT_TRUE(wait_until([&] { return service.count("/v1/logout") == 3; }));
    for (const auto& request : service.requests_to("/v1/logout")) {
        // Every session ended carries the same bearer token in its Authorization header.
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    }
}

struct HelpCase {
    const char* name;
    bool complete;
    const char* back_to;
};

class HelpBack : public AppTest, public ::testing::WithParamInterface<HelpCase> {};

// Back from help leads to status only when the account and the folder are both set. Without a
// folder it goes to welcome, even if help was opened from status.
TEST_P(HelpBack, LeadsToStatusOnlyWithCompleteSettings) {
    config::Settings cfg = {{"email", EMAIL}, {"password", "secret1"}};
    if (GetParam().complete) cfg["scan_folder"] = scans.path().string();
    write_settings(cfg);
    start();
    // Without a folder the status screen is reached after watching was switched off.
    if (!GetParam().complete) app->show_status();
    click("help_button");
    ASSERT_EQ(screen(), "help");
    click("back_button");
    EXPECT_EQ(screen(), GetParam().back_to);
}

INSTANTIATE_TEST_SUITE_P(App, HelpBack,
                         ::testing::Values(HelpCase{"Complete", true, "status"},
                                           HelpCase{"NoFolder", false, "welcome"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The login reply is held for 3 s. The window is closed 50 ms into exec, and exec must return in
// under 2 s, so closing does not wait for the pending request.
TEST_F(AppTest, ClosingTheWindowEndsTheEventLoopMidRequest) {
    FakeReply held = FakeReply::json(200, {{"token", "t"}});
    held.delay = 3s;
    service.set_reply("/v1/login", held);
    write_settings(config::Settings::object());
    start();
    click("login_button");
    type("email_field", EMAIL);
    type("password_field", "secret1");
    click("login_button");
    // Waiting until the fake service has the login request ensures the request is in flight when
    // the window closes.
    ASSERT_TRUE(service.wait_for_requests(1, 5s));
    // Parenting the timer to the window ties the close to the window's life.
    QTimer::singleShot(50, app->window(), [this] { app->window()->close(); });
    const auto began = std::chrono::steady_clock::now();
    QApplication::exec();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    // The window goes while the reply is still on its way; it must find nothing to touch
    // (the tear-down waits for it to arrive).
    app.reset();
}

// The real boxes, answered by a simulated user.
TEST(AppMessageBox, QuestionCountsOnlyTheConfirmingButtonAndClosingCancels) {
    // The shown parent gives the box a window to be modal over.
    QWidget parent;
    parent.show();
    struct Case {
        const char* press;  // button text, or nullptr to close the box
        bool answer;
    };
    // The three cases press the confirming button, press the cancelling one, and close the box
    // with neither.
    for (const Case c : {Case{"Выйти", true}, Case{"Отмена", false}, Case{nullptr, false}}) {
        std::vector<std::string> seen;
        // The timer fires inside question's modal loop and plays the user on the active modal box.
        // ASSERT_NE here returns only from the lambda.
        QTimer::singleShot(50, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->windowTitle().toStdString(), "Выход");
            for (QAbstractButton* button : box->buttons()) {
                seen.push_back(button->text().toStdString());
            }
            // Closing the box without a button must count as cancelling.
            if (!c.press) {
                box->close();
                return;
            }
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QString::fromUtf8(c.press)) button->click();
            }
        });
        // question returns true only for the confirming button passed last; "Отмена" and closing
        // both give false.
        EXPECT_EQ(app::message_box::question(&parent, "Выход", "Выйти?", "Отмена", "Выйти"),
                  c.answer)
            << (c.press ? c.press : "closed");
        // The buttons appear in the order given, cancel first, in every case.
        EXPECT_EQ(seen, (std::vector<std::string>{"Отмена", "Выйти"}));
    }
}

}  // namespace
}  // namespace kalvido::testing
