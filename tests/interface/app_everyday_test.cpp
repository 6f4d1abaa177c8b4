// A program kept open all day: close to the tray, start at login, the tray's menu, the
// lines that open folders and files, the letter shown when it cannot be opened, the
// notifications, Qt's Russian dialogs and the window's first size.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>

#include "app_fixture.h"
#include "common/channels.h"
#include "gui_support_test.h"
#include "interface/autostart.h"
#include "interface/gui/widgets.h"
#include "interface/notifier.h"
#include "interface/translations.h"

namespace kalvido::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The account written into every settings file of these tests; together with the password and the
// scan folder it makes the settings complete, which start_complete relies on for watching to
// begin.
const char* const EMAIL = "anna@example.ru";

// Reads the whole file in binary mode, so text is compared byte for byte as written; a file that
// cannot be opened gives an empty string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the application with complete settings, records every path handed to the file opener, and
// finds actions in the tray's menu by object name.
class Everyday : public AppTest {
protected:
    // write_settings adds the fake service's address, so this settings file is complete; the
    // helper then waits for the badge to read "Слежу", meaning watching has started without any
    // click.
    void start_complete(bool tray = false) {
        write_settings({{"email", EMAIL}, {"password", "secret1"}, {"scan_folder", folder()}});
        start([tray](app::AppOptions& options) { options.tray = tray; });
        ASSERT_EQ(screen(), "status");
        ASSERT_TRUE(wait_until([&] { return badge_text().find("Слежу") != std::string::npos; }));
    }
    // The scan folder as a string, used both in the settings and in the text expected on the
    // status screen.
    std::string folder() const { return scans.path().string(); }
    // Every path handed to the system's opener, which answers `opens`.
    void catch_opened(bool opens = true) {
        // Replaces the system opener for the rest of the test; TearDown puts it back with an empty
        // function.
        gui::set_file_opener([this, opens](const fs::path& file) {
            opened.push_back(file);
            return opens;
        });
    }
    // Looks the action up by object name rather than by its Russian text; it gives nullptr when no
    // action has that name.
    QAction* tray_action(const char* name) const {
        return app->tray()->menu()->findChild<QAction*>(QString::fromUtf8(name));
    }
    // Filled in call order, so tests check each opening by its index.
    std::vector<fs::path> opened;
};

TEST_F(Everyday, CloseToTrayKeepsTheProgramAndWatchingAlive) {
    start_complete(true);
    click("settings_button");
    auto* box = find<QCheckBox>("close_to_tray_check");
    ASSERT_NE(box, nullptr);
    // The check box's state must come from the settings file, where close_to_tray is absent at
    // this point.
    EXPECT_FALSE(box->isChecked()) << "off unless chosen";
    EXPECT_TRUE(box->isEnabled());
    box->click();
    // The click alone writes the choice to the settings file, with no separate save step.
    EXPECT_EQ(file_settings().value("close_to_tray", false), true);
    click("back_button");

    // With close-to-tray chosen, closing only hides the window; the watcher keeps running.
    app->window()->close();
    QApplication::processEvents();
    EXPECT_FALSE(app->window()->isVisible());
    EXPECT_TRUE(app->watcher().is_running());
    // A scan dropped now is still taken in.
    std::ofstream(scans.path() / "лист.pdf") << "%PDF-1.4 nothing";
    // The file leaving the scan folder shows that the hidden program still takes scans in.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(scans.path() / "лист.pdf"); }, 20s));

    tray_action("show_window_action")->trigger();
    EXPECT_TRUE(app->window()->isVisible());
    EXPECT_EQ(screen(), "status");
}

// With a tray but without close_to_tray, closing the window hides it; the second half shows that
// the tray's quit action ends the program even when close_to_tray is set.
TEST_F(Everyday, CloseEndsTheProgramByDefaultAndQuitAlwaysDoes) {
    start_complete(true);
    app->window()->close();
    QApplication::processEvents();
    EXPECT_FALSE(app->window()->isVisible()) << "closed: the event loop ends with it";

    // Chosen close-to-tray does not stop "Выход" in the tray's menu.
    stop_app();
    write_settings({{"email", EMAIL},
                    {"password", "secret1"},
                    {"scan_folder", folder()},
                    {"close_to_tray", true}});
    start([](app::AppOptions& options) { options.tray = true; });
    tray_action("quit_action")->trigger();
    QApplication::processEvents();
    EXPECT_FALSE(app->window()->isVisible());
}

// start_in_tray alone does not hide the window when there is no tray to bring it back; only the
// tray and start_in_tray together make it start hidden.
TEST_F(Everyday, WithoutATrayTheCloseBoxIsDisabledAndLoginStartShowsTheWindow) {
    write_settings({{"email", EMAIL}, {"password", "secret1"}, {"scan_folder", folder()}});
    start([](app::AppOptions& options) { options.start_in_tray = true; });
    EXPECT_FALSE(app->starts_hidden());
    click("settings_button");
    // Without a tray the close-to-tray choice cannot be made.
    EXPECT_FALSE(find<QCheckBox>("close_to_tray_check")->isEnabled());
    stop_app();
    start([](app::AppOptions& options) {
        options.start_in_tray = true;
        options.tray = true;
    });
    EXPECT_TRUE(app->starts_hidden());
}

TEST_F(Everyday, AutostartEntryIsWrittenAndRemoved) {
    start_complete();
    click("settings_button");
    auto* box = find<QCheckBox>("autostart_check");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());
    // The entry goes into the test's own home, which the fixture set, so the real session's
    // autostart folder is never touched.
    const fs::path entry = home.path() / ".config" / "autostart" / "kalvido.desktop";
    EXPECT_EQ(app::autostart::desktop_entry_path(), entry);

    box->click();
    ASSERT_TRUE(fs::is_regular_file(entry));
    const std::string entry_text = read_text(entry);
    // rfind with position 0 tests for a prefix: the file must begin with the group header.
    EXPECT_EQ(entry_text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(entry_text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(entry_text.find(" --autostart\n"), std::string::npos) << entry_text;
    EXPECT_TRUE(app::autostart::enabled());

    // A settings screen built again shows the entry as it is.
    click("back_button");
    click("settings_button");
    box = find<QCheckBox>("autostart_check");
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(app::autostart::enabled());
    // An empty error label shows that removing the entry reported no failure.
    EXPECT_TRUE(text("error_label").empty());
}

TEST_F(Everyday, AutostartThatCannotBeWrittenSaysWhyAndStaysOff) {
    start_complete();
    // A plain file where the autostart folder should be.
    fs::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "autostart") << "x";
    click("settings_button");
    auto* box = find<QCheckBox>("autostart_check");
    box->click();
    EXPECT_FALSE(box->isChecked());
    // The message begins with a fixed phrase followed by the cause, hence the prefix check.
    EXPECT_EQ(text("error_label").rfind("Не удалось включить запуск при входе в систему: ", 0), 0u)
        << text("error_label");
}

// Under the Desktop Entry rules a plain path is left bare; a space calls for double quotes; inside
// quotes a dollar sign gets a backslash, which is itself escaped, giving two backslashes in the
// file; a percent sign is doubled.
TEST(DesktopEntry, ExecQuotesPathsWithReservedCharacters) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/kalvido", "Exec=/usr/bin/kalvido --autostart\n"},
        {"/home/buh/Мои программы/kalvido",
         "Exec=\"/home/buh/Мои программы/kalvido\" --autostart\n"},
        {"/opt/a$b/kalvido", "Exec=\"/opt/a\\\\$b/kalvido\" --autostart\n"},
        {"/opt/100%/kalvido", "Exec=\"/opt/100%%/kalvido\" --autostart\n"},
    };
    for (const Case& c : cases) {
        const std::string entry = app::autostart::desktop_entry(fs::u8path(c.path));
        EXPECT_NE(entry.find(c.exec), std::string::npos) << c.path << "\n" << entry;
    }
    // A path with a space is quoted here too; only the first character is checked.
    EXPECT_EQ(app::autostart::run_command("C:/Program Files/Kalvido/kalvido.exe").substr(0, 1),
              "\"");
}

TEST_F(Everyday, StatusLinksOpenTheFoldersAndTheLogOrSayWhy) {
    start_complete();
    catch_opened();
    click("tables_link");
    ASSERT_EQ(opened.size(), 1u);
    // The tables live in the program folder, which the fixture set to program.
    EXPECT_EQ(opened[0], program.path());
    EXPECT_EQ(text("tables_link"), "Таблицы: " + program.path().string());

    // The folder line's path is a link too.
    auto* label = find<QLabel>("folder_label");
    EXPECT_NE(text("folder_label").find("Сканируйте чеки в папку:\n" + folder() + "\n\n"),
              std::string::npos)
        << text("folder_label");
    // Emitting the signal with the href "scan-folder" stands in for a mouse click on the link
    // inside the rich label.
    emit label->linkActivated(QStringLiteral("scan-folder"));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], scans.path());

    common::log().info("строка для файла");
    click("full_log_link");
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[2], app->log_file());
    // The log line must reach the file as well, with two spaces before the message.
    EXPECT_NE(read_text(app->log_file()).find("  строка для файла\n"), std::string::npos);
    // While the opener succeeds, no message box appears.
    EXPECT_TRUE(boxes.empty());

    // The system cannot open it: a box says so, never nothing.
    catch_opened(false);
    click("tables_link");
    const auto* box = wait_for_box("Не удалось открыть");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->kind, app::message_box::Kind::Error);
    EXPECT_NE(box->text.find(program.path().string()), std::string::npos);
}

TEST_F(Everyday, TrayMenuOpensTheWorkbookAndTheScanFolder) {
    start_complete();
    catch_opened();
    const QList<QAction*> actions = app->tray()->menu()->actions();
    std::vector<std::string> texts;
    for (QAction* action : actions) {
        if (!action->isSeparator()) texts.push_back(action->text().toStdString());
    }
    // Separators are skipped, so only the four visible entries are compared, in menu order.
    EXPECT_EQ(texts, (std::vector<std::string>{"Показать окно", "Открыть Чеки.xlsx",
                                               "Открыть папку со сканами", "Выход"}));

    tray_action("open_workbook_action")->trigger();
    // With no workbook the opener is never called; the box names the folder where it will appear.
    EXPECT_TRUE(opened.empty()) << "no workbook yet";
    const auto* box = wait_for_box("Таблицы ещё нет");
    ASSERT_NE(box, nullptr);
    EXPECT_NE(box->text.find(program.path().string()), std::string::npos);

    // Any file under that name will do, because the opener is replaced and never reads it.
    std::ofstream(program.path() / "Чеки.xlsx") << "x";
    tray_action("open_workbook_action")->trigger();
    tray_action("open_scan_folder_action")->trigger();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], program.path() / "Чеки.xlsx");
    EXPECT_EQ(opened[1], scans.path());
}

TEST_F(Everyday, TrayFollowsTheStatusOnAnyScreen) {
    start_complete();
    EXPECT_EQ(app->tray()->status(), "online");
    // A status put in the queue reaches the tray while the status screen is shown.
    common::status_queue().put(common::WatchStatus::Offline);
    EXPECT_TRUE(wait_until([&] { return app->tray()->status() == "offline"; }));
    click("settings_button");
    // Away from the status screen the icon follows the watcher's own word.
    common::set_status(common::WatchStatus::AuthError);
    EXPECT_TRUE(wait_until([&] { return app->tray()->status() == "auth_error"; }));
    // Puts the shared status back to online so that it does not carry over into later tests.
    common::set_status(common::WatchStatus::Online);
}

TEST_F(Everyday, HelpNamesTheLogFile) {
    start_complete();
    click("help_button");
    auto* help = find<QWidget>("help_text");
    ASSERT_NE(help, nullptr);
    // The text is read through the plainText property, so any text widget with that property will
    // do.
    const std::string help_text = help->property("plainText").toString().toStdString();
    EXPECT_NE(help_text.find("Журнал программы\n"), std::string::npos);
    EXPECT_NE(help_text.find(app->log_file().string()), std::string::npos);
}

// Clicking the letter link calls the opener; only when the opener returns false does the
// controller's fallback get the letter's path.
TEST(CodeLetter, LinkFallsBackWhenTheSystemCannotOpenTheLetter) {
    Host host;
    auto screen = gui::build_register_frame(host.container(), {}, {}, {});
    std::vector<fs::path> fallen_back;
    screen.controller.on_letter_unopened(
        [&](const fs::path& letter) { fallen_back.push_back(letter); });
    bool opens = true;
    gui::set_file_opener([&](const fs::path&) { return opens; });
    screen.controller.show_code_step();
    screen.controller.show_letter("/tmp/outbox/1-1.eml");
    auto* link = host.container()->findChild<QPushButton*>(QStringLiteral("letter_link"));
    ASSERT_NE(link, nullptr);
    link->click();
    EXPECT_TRUE(fallen_back.empty());
    opens = false;
    link->click();
    // This test has no fixture TearDown, so the opener is put back before any assertion can end
    // the test.
    gui::set_file_opener({});
    ASSERT_EQ(fallen_back.size(), 1u);
    EXPECT_EQ(fallen_back[0], fs::path("/tmp/outbox/1-1.eml"));
}

// Each case keeps the height at least 40 below the available height and the width within it:
// 1366x740 gives 700x700, and 600x500 gives 600x460. An empty rectangle keeps the preferred
// 700x760.
TEST(WindowSize, ClampedToTheAvailableArea) {
    struct Case {
        QRect available;
        QSize expected;
    };
    const Case cases[] = {
        {QRect(0, 0, 1920, 1040), QSize(700, 760)},
        {QRect(0, 0, 1366, 740), QSize(700, 700)},
        {QRect(0, 0, 600, 500), QSize(600, 460)},
        {QRect(), QSize(700, 760)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::initial_window_size({700, 760}, c.available), c.expected)
            << c.available.width() << "x" << c.available.height();
    }
}

TEST(QtTranslations, StandardDialogsSpeakRussian) {
    // The function returns the path of the catalogue it loaded, or an empty path if it loaded
    // none.
    const fs::path loaded = app::install_qt_translations(QCoreApplication::instance());
    ASSERT_FALSE(loaded.empty()) << "qtbase_ru.qm not found (qt6-translations-l10n)";
    QFileDialog dialog(nullptr, QStringLiteral("Выберите папку для сканов"));
    // Qt's own dialog is required: only it has the child widgets named lookInLabel and buttonBox
    // that are checked below.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    auto* look_in = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel"));
    ASSERT_NE(look_in, nullptr);
    EXPECT_NE(look_in->text(), QStringLiteral("Look in:"));
    EXPECT_TRUE(look_in->text().contains(QRegularExpression(QStringLiteral("[А-Яа-я]"))))
        << look_in->text().toStdString();
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
}

}  // namespace
}  // namespace kalvido::testing
