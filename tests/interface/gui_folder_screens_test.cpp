// Folder step, status screen and settings screen.
#include <fstream>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "gui_support_test.h"
#include "interface/gui/gui.h"
#include "interface/gui/widgets_detail.h"
#include "support/test_support.h"

namespace kalvido::gui {
namespace {

using namespace detail;

using kalvido::testing::child;
using kalvido::testing::Host;
using kalvido::testing::TempDir;

// Fixture that points the home directory at a fresh temporary folder before each test, so a
// leading "~" in a folder field expands inside that folder and created folders land there.
class ScreenWithFolder : public ::testing::Test {
protected:
    void SetUp() override { set_home_dir(home_.path()); }
    // Clearing the override after each test keeps the temporary home from leaking into later
    // tests.
    void TearDown() override { set_home_dir(std::nullopt); }
    TempDir home_;
};

using FolderStepTest = ScreenWithFolder;

// Walks the use step through three outcomes: blank input is refused with a prompt, a path that is
// an existing file cannot be created and reports an error, and a padded "~" path is trimmed,
// expanded, created and passed on as native text.
TEST_F(FolderStepTest, UseStepPreparesTheFolderAndPassesItsNativeText) {
    Host host;
    std::vector<std::string> used;
    int backs = 0;
    // An empty initial folder makes the field start with the default scan folder in native form,
    // as the first check confirms.
    auto screen = build_folder_frame(
        host.container(), "", [&](const std::string& folder) { used.push_back(folder); },
        [&] { ++backs; });
    host.place(screen.frame);
    auto* field = child<QLineEdit>(screen.frame, "folder_field");
    auto* use = child<QPushButton>(screen.frame, "use_folder_button");
    EXPECT_EQ(field->text(), native_text(_default_scan_folder()));

    // Whitespace alone counts as empty, so the use callback must not run and only the prompt
    // appears.
    field->setText(QStringLiteral("  "));
    use->click();
    EXPECT_TRUE(used.empty());
    EXPECT_EQ(child<QLabel>(screen.frame, "error_label")->text(),
              QStringLiteral("Укажите папку, в которую сканер сохраняет файлы."));

    // A regular file at the target path makes folder creation fail, which drives the "could not
    // create" branch; the callback again records nothing.
    std::ofstream(home_.path() / "file") << "x";
    field->setText(native_text(home_.path() / "file"));
    use->click();
    EXPECT_TRUE(used.empty());
    EXPECT_TRUE(child<QLabel>(screen.frame, "error_label")
                    ->text()
                    .startsWith(QStringLiteral("Не удалось создать папку: ")));

    // Surrounding spaces and the trailing slash must be dropped and "~" replaced by the fixture's
    // home, so the single recorded value is exactly home/Сканы in native text and that directory
    // now exists.
    field->setText(QStringLiteral(" ~/Сканы/ "));
    use->click();
    const std::filesystem::path made = home_.path() / std::filesystem::u8path("Сканы");
    EXPECT_EQ(used, std::vector<std::string>{native_text(made).toStdString()});
    EXPECT_TRUE(std::filesystem::is_directory(made));
    // A successful use clears the error left by the previous attempt.
    EXPECT_TRUE(child<QLabel>(screen.frame, "error_label")->text().isEmpty());

    child<QPushButton>(screen.frame, "back_button")->click();
    EXPECT_EQ(backs, 1);
    // The controller's show_error writes into the same label the step uses for its own errors.
    screen.controller.show_error("текст");
    EXPECT_EQ(child<QLabel>(screen.frame, "error_label")->text(), QStringLiteral("текст"));
}

// Both callbacks are empty; without a back callback the back button is not created at all, and the
// field shows the given folder verbatim instead of the default.
TEST_F(FolderStepTest, WithoutBackCallbackThereIsNoWayBack) {
    Host host;
    auto screen = build_folder_frame(host.container(), "D:\\Сканы", {}, {});
    host.place(screen.frame);
    EXPECT_EQ(screen.frame->findChild<QPushButton*>(QStringLiteral("back_button")), nullptr);
    // Only the header's accent line remains.
    int lines = 0;
    // Counts by the "variant" property rather than by class, so any widget styled as a separator
    // is included.
    for (QWidget* widget : screen.frame->findChildren<QWidget*>()) {
        if (widget->property("variant").toString() == QStringLiteral("separator")) ++lines;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(child<QLineEdit>(screen.frame, "folder_field")->text(), QStringLiteral("D:\\Сканы"));
}

TEST(StatusScreen, BadgeFollowsTheStatusTable) {
    Host host;
    auto screen = build_status_frame(host.container(), {}, {}, {}, "");
    host.place(screen.frame);
    auto* badge = child<QLabel>(screen.frame, "status_badge");
    // Processing events first lets pending style and paint updates land; the sampled pixel is near
    // the top edge at mid-width, where the badge's fill colour is expected.
    auto colour_of = [badge] {
        QApplication::processEvents();
        return badge->grab().toImage().pixelColor(badge->width() / 2, 1);
    };
    // Before any set_status call the badge already shows the connecting text in the warning
    // colour.
    EXPECT_EQ(badge->text(), QStringLiteral("  ●  Подключение…  "));
    EXPECT_EQ(colour_of(), role_colour(Role::Warning));
    EXPECT_TRUE(badge->font().bold());

    // Each row pairs a status value with the expected badge text and colour role; an unknown value
    // such as "something_new" gets the same connecting text and warning colour as "connecting".
    const struct {
        const char* value;
        const char* text;
        Role role;
    } cases[] = {
        {"online", "  \u25cf  Слежу за папкой  ", Role::Success},
        {"auth_error", "  \u25cf  Ошибка входа \u2014 проверьте пароль  ", Role::Danger},
        {"offline", "  \u25cf  Сервис недоступен  ", Role::Warning},
        {"config_error", "  \u25cf  Проверьте папку в настройках  ", Role::Danger},
        {"stopped", "  \u25cf  Остановлен  ", Role::Secondary},
        {"something_new", "  \u25cf  Подключение\u2026  ", Role::Warning},
        {"connecting", "  \u25cf  Подключение\u2026  ", Role::Warning},
    };
    for (const auto& entry : cases) {
        // All statuses are applied in turn to one badge, so each check also proves the previous
        // state was fully replaced; streaming the value names the failing status.
        screen.set_status(entry.value);
        EXPECT_EQ(badge->text(), QString::fromUtf8(entry.text)) << entry.value;
        EXPECT_EQ(colour_of(), role_colour(entry.role)) << entry.value;
    }
}

// The folder label is a first part that depends on whether a folder is known, plus a fixed tail;
// with an empty folder the first part asks the user to open settings.
TEST(StatusScreen, FolderTextInBothForms) {
    const QString tail = QStringLiteral(
        "\n\nРаспознанные строки добавляются в «Чеки.xlsx», «Чеки.xls»\n"
        "и «Чеки.csv» рядом с программой. Не закрывайте это окно, пока нужно\n"
        "принимать чеки.");
    Host host;
    auto with = build_status_frame(host.container(), {}, {}, {}, "C:\\Сканы");
    EXPECT_EQ(child<QLabel>(with.frame, "folder_label")->text(),
              QStringLiteral("Сканируйте чеки в папку:\nC:\\Сканы") + tail);
    auto without = build_status_frame(host.container(), {}, {}, {}, "");
    EXPECT_EQ(child<QLabel>(without.frame, "folder_label")->text(),
              QStringLiteral("Папка для сканов не выбрана — откройте настройки.") + tail);
}

// A sixth argument naming the tables folder changes the tail: the "next to the program" wording
// gives way to a line with that folder, joined to the last sentence by a single newline.
TEST(StatusScreen, InstalledProgramNamesTheFolderOfItsTables) {
    Host host;
    auto screen = build_status_frame(host.container(), {}, {}, {}, "/home/buh/Сканы",
                                     "/home/buh/Документы/Kalvido");
    EXPECT_EQ(child<QLabel>(screen.frame, "folder_label")->text(),
              QStringLiteral("Сканируйте чеки в папку:\n/home/buh/Сканы\n\n"
                             "Распознанные строки добавляются в «Чеки.xlsx», «Чеки.xls»\n"
                             "и «Чеки.csv» в папке:\n/home/buh/Документы/Kalvido\n"
                             "Не закрывайте это окно, пока нужно принимать чеки."));
}

// Callbacks are passed as settings, help, logout but clicked as help, settings, logout, so "hsl"
// proves each button is wired to its own action rather than by position.
TEST(StatusScreen, ButtonsCallTheirActions) {
    Host host;
    std::string calls;
    auto screen = build_status_frame(
        host.container(), [&] { calls += "s"; }, [&] { calls += "h"; }, [&] { calls += "l"; }, "");
    host.place(screen.frame);
    child<QPushButton>(screen.frame, "help_button")->click();
    child<QPushButton>(screen.frame, "settings_button")->click();
    child<QPushButton>(screen.frame, "logout_button")->click();
    EXPECT_EQ(calls, "hsl");
    // Badge at the left, then free space, then help, settings and logout from left to right.
    auto left_of = [&](const char* name) {
        // mapTo gives a child's left edge in frame coordinates however deeply it is nested.
        return child<QWidget>(screen.frame, name)->mapTo(screen.frame, QPoint(0, 0)).x();
    };
    auto* badge = child<QLabel>(screen.frame, "status_badge");
    auto* logout = child<QPushButton>(screen.frame, "logout_button");
    // Both sides keep a 20-pixel margin: the badge starts 20 from the left edge and logout ends 20
    // from the right edge.
    EXPECT_EQ(left_of("status_badge"), 20);
    EXPECT_LT(left_of("status_badge") + badge->width(), left_of("help_button"));
    EXPECT_LT(left_of("help_button"), left_of("settings_button"));
    EXPECT_LT(left_of("settings_button"), left_of("logout_button"));
    EXPECT_EQ(left_of("logout_button") + logout->width(), screen.frame->width() - 20);
}

TEST(StatusScreen, LogGrowsByWholeLinesAndKeepsTheEndInView) {
    Host host;
    auto screen = build_status_frame(host.container(), {}, {}, {}, "");
    host.place(screen.frame);
    QPlainTextEdit* log = screen.log_widget;
    ASSERT_EQ(log, child<QPlainTextEdit>(screen.frame, "log_widget"));
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_TRUE(log->toPlainText().isEmpty());
    // An empty string still adds a line, giving the blank middle line; every appended line ends
    // with a newline, hence the trailing "\n".
    append_log(log, "12:00:01  Первая");
    append_log(log, "");
    append_log(log, "12:00:02  Третья");
    EXPECT_EQ(log->toPlainText(), QStringLiteral("12:00:01  Первая\n\n12:00:02  Третья\n"));
    // After every 50th line, events are processed so the scroll range updates; the bar must have a
    // range and sit at its maximum, meaning the view follows the newest line.
    for (int i = 0; i < 200; ++i) {
        append_log(log, "line " + std::to_string(i));
        QScrollBar* bar = log->verticalScrollBar();
        if (i % 50 == 49) {
            QApplication::processEvents();
            EXPECT_GT(bar->maximum(), 0);
            EXPECT_EQ(bar->value(), bar->maximum()) << i;
        }
    }
    // After 203 lines the first one is still there, so the log is not trimmed at this size.
    EXPECT_TRUE(log->toPlainText().startsWith(QStringLiteral("12:00:01  Первая\n")));
}

TEST(StatusScreen, ScrollBarShowsOnlyWhileThePointerIsOverTheLog) {
    Host host;
    auto screen = build_status_frame(host.container(), {}, {}, {}, "");
    host.place(screen.frame);
    // A hundred lines overflow the log, yet the vertical bar starts hidden.
    for (int i = 0; i < 100; ++i) append_log(screen.log_widget, "строка");
    QApplication::processEvents();
    QScrollBar* bar = screen.log_widget->verticalScrollBar();
    EXPECT_FALSE(bar->isVisible());
    // Enter and Leave events are sent straight to the log widget, so no real pointer movement is
    // needed to toggle the bar.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(screen.log_widget, &enter);
    QApplication::processEvents();
    EXPECT_TRUE(bar->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(screen.log_widget, &leave);
    QApplication::processEvents();
    EXPECT_FALSE(bar->isVisible());
    // The horizontal bar stays hidden throughout.
    EXPECT_FALSE(screen.log_widget->horizontalScrollBar()->isVisible());
}

using SettingsTest = ScreenWithFolder;

// Arguments run email, folder, save, change password, logout, back; an empty email shows a bold
// dash, and the "plb" order proves each button calls its own action.
TEST_F(SettingsTest, ShowsWhoIsSignedInAndCallsItsActions) {
    Host host;
    std::string calls;
    auto screen = build_settings_frame(
        host.container(), "", "C:\\Сканы", {}, [&] { calls += "p"; }, [&] { calls += "l"; },
        [&] { calls += "b"; });
    host.place(screen.frame);
    EXPECT_EQ(child<QLabel>(screen.frame, "email_value")->text(), QStringLiteral("—"));
    EXPECT_TRUE(child<QLabel>(screen.frame, "email_value")->font().bold());
    child<QPushButton>(screen.frame, "change_password_button")->click();
    child<QPushButton>(screen.frame, "logout_button")->click();
    child<QPushButton>(screen.frame, "back_button")->click();
    EXPECT_EQ(calls, "plb");

    // A given email is shown verbatim even when every callback is empty.
    auto named = build_settings_frame(host.container(), "me@mail.ru", "", {}, {}, {}, {});
    EXPECT_EQ(child<QLabel>(named.frame, "email_value")->text(), QStringLiteral("me@mail.ru"));
}

TEST_F(SettingsTest, SaveStepSwitchesOffOnEmptyAndPreparesOtherwise) {
    Host host;
    std::vector<std::string> saved;
    auto screen = build_settings_frame(host.container(), "me@mail.ru", "",
                                       [&](const std::string& folder) { saved.push_back(folder); },
                                       {}, {}, {});
    host.place(screen.frame);
    auto* field = child<QLineEdit>(screen.frame, "folder_field");
    auto* save = child<QPushButton>(screen.frame, "save_folder_button");
    auto* error = child<QLabel>(screen.frame, "error_label");

    // The proposed folder, saved as it is, is created and switches watching on.
    const std::filesystem::path proposed = _default_scan_folder();
    // An empty initial folder shows the default scan folder; saving it unchanged creates it and
    // passes its native text.
    EXPECT_EQ(field->text(), native_text(proposed));
    save->click();
    EXPECT_EQ(saved, std::vector<std::string>{native_text(proposed).toStdString()});
    EXPECT_TRUE(std::filesystem::is_directory(proposed));

    // A file in the way makes creation fail: nothing new is saved and the error label reports it.
    std::ofstream(home_.path() / "file") << "x";
    field->setText(native_text(home_.path() / "file"));
    save->click();
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("Не удалось создать папку: ")));

    // Spaces and a tab count as empty: an empty string is passed on instead of an error, and the
    // earlier error is cleared.
    field->setText(QStringLiteral(" \t "));
    save->click();
    EXPECT_EQ(saved, (std::vector<std::string>{native_text(proposed).toStdString(), ""}));
    EXPECT_TRUE(error->text().isEmpty());

    // Busy mode disables and relabels only the save button, leaving back usable; leaving busy
    // restores the original label.
    screen.controller.set_busy(true);
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(save->text(), QStringLiteral("Перезапуск..."));
    EXPECT_TRUE(child<QPushButton>(screen.frame, "back_button")->isEnabled());
    screen.controller.set_busy(false);
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(save->text(), QStringLiteral("Сохранить папку"));
}

}  // namespace
}  // namespace kalvido::gui
