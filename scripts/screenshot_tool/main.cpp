// Shows every screen of the program in its notable states, one at a time, in a window at the
// top-left corner of the X screen, and photographs the screen with ImageMagick's `import`.
// Usage: kalvido-screenshots OUT_DIR   (under Xvfb; see scripts/screenshots.sh)
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include "interface/gui/gui.h"
#include "interface/tray.h"
#include "settings/config.h"

namespace gui = kalvido::gui;

namespace {

// One screen to photograph. main calls build once per window size, each time with a fresh
// container and an empty after_show; the builder may fill after_show, and the name, joined with
// the window size, becomes the file name.
struct Shot {
    std::string name;
    // Builds the screen in the container; the returned step, when any, runs once the window
    // is shown (clicks, scrolling).
    std::function<QWidget*(QWidget* container, std::function<void()>& after_show)> build;
};

// Pumps the Qt event loop for at least the given time so layouts, repaints and queued signals take
// effect before the next step. Each processEvents call may run for up to 20 ms, so the wait can
// overrun by about that much.
void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Searches all descendants of root by object name. It returns null when no widget has that name or
// the widget is not a T.
template <typename T>
T* find(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

// A missing button is skipped without a word, so a renamed widget gives a picture without the
// intended state rather than a crash.
void click(QWidget* root, const char* name) {
    if (auto* button = find<QAbstractButton>(root, name)) button->click();
}

// setText replaces the field's contents the way code does, not the way keystrokes do; a missing
// field is skipped like in click.
void type(QWidget* root, const char* name, const char* text) {
    if (auto* field = find<QLineEdit>(root, name)) field->setText(QString::fromUtf8(text));
}

// Sends only a synchronous Enter event, with no mouse movement, so a widget that reacts to the
// pointer arriving behaves as if hovered.
void hover(QWidget* widget) {
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(widget, &enter);
}

// The empty entry appends a blank line to the log between the two scans.
const char* const LOG_LINES[] = {
    "09:14:02  Вход выполнен, слежу за папкой: /home/buh/Documents/Чеки на распознавание",
    "09:15:31  Новый файл в папке: скан_0001.pdf",
    "09:15:34  Записан чек: 1250.00 руб., ФД 48213",
    "09:15:34  Записан чек: 318.50 руб., ФД 48214",
    "09:15:35  Чек ФН 9960440300123456, ФД 48213 уже записан ранее — пропущен",
    "09:15:35  скан_0001.pdf: записано чеков: 2, не распознано: 0",
    "",
    "09:20:12  Новый файл в папке: скан_0002.jpg",
    "09:20:15  Записан чек: 74.90 руб., ФД 1183",
    "09:20:15  скан_0002.jpg: записано чеков: 1, не распознано: 1",
};

// The status screen of an installed program, online, with a few lines of log.
QWidget* installed_status(QWidget* c, std::function<void()>& after, const gui::StatusLinks& links) {
    // The two folder strings fill the scan folder and the tables folder. The links decide which
    // link actions the frame gets: empty for shot 26, all set for shot 28.
    auto screen =
        gui::build_status_frame(c, {}, {}, {}, "/home/buh/Документы/Чеки на распознавание",
                                "/home/buh/Документы/Kalvido", links);
    // set_status and the log widget are copied out so that the after step does not depend on the
    // screen value, which goes out of scope when this function returns.
    auto set_status = screen.set_status;
    QPlainTextEdit* log = screen.log_widget;
    after = [set_status, log] {
        set_status("online");
        for (const char* line : LOG_LINES) gui::append_log(log, line);
    };
    return screen.frame;
}

// Builds a fresh list on every call; main calls it once per window size. home_folder is used only
// by shot 11, which needs the path of the plain file that main creates there.
std::vector<Shot> shots(const std::string& home_folder) {
    std::vector<Shot> list;
    using After = std::function<void()>;
    // The empty braces are default-constructed callbacks; these screens are only shown, and
    // nothing acts through them.
    list.push_back(
        {"01_welcome", [](QWidget* c, After&) { return gui::build_welcome_frame(c, {}, {}); }});
    list.push_back({"02_register_empty", [](QWidget* c, After&) {
                        return gui::build_register_frame(c, {}, {}, [] {}).frame;
                    }});
    // The address has no dot after the @. The after step types it and clicks send, so the frame's
    // own send handling runs on it before the picture is taken.
    list.push_back({"03_register_email_error", [](QWidget* c, After& after) {
                        QWidget* frame = gui::build_register_frame(c, {}, {}, [] {}).frame;
                        after = [frame] {
                            type(frame, "email_field", "buh@firma");
                            click(frame, "send_button");
                        };
                        return frame;
                    }});
    // The steps follow a user's order: address first, then the code step, then the code and
    // password typed into it.
    list.push_back({"04_register_code_step", [](QWidget* c, After& after) {
                        auto screen = gui::build_register_frame(c, {}, {}, [] {});
                        QWidget* frame = screen.frame;
                        auto show = screen.controller.show_code_step;
                        after = [frame, show] {
                            type(frame, "email_field", "buh@firma.ru");
                            show();
                            type(frame, "code_field", "482913");
                            type(frame, "password_field", "пароль12");
                        };
                        return frame;
                    }});
    // After the code step shows, a short password is typed and confirm is clicked. Then the send
    // action is marked busy, and the show-password switch is clicked last, so all these states are
    // in one picture.
    list.push_back({"05_register_code_error_busy", [](QWidget* c, After& after) {
                        auto screen = gui::build_register_frame(c, {}, {}, [] {});
                        QWidget* frame = screen.frame;
                        auto controller = screen.controller;
                        after = [frame, controller] {
                            type(frame, "email_field", "buh@firma.ru");
                            controller.show_code_step();
                            type(frame, "password_field", "123");
                            click(frame, "confirm_button");
                            controller.set_busy(gui::CodeStep::Send, true);
                            click(frame, "show_password_switch");
                        };
                        return frame;
                    }});
    // An empty email string, so the login form opens with no address filled in.
    list.push_back({"06_login_empty", [](QWidget* c, After&) {
                        return gui::build_login_frame(c, "", {}, {}, [] {}).frame;
                    }});
    list.push_back({"07_login_error", [](QWidget* c, After& after) {
                        auto screen = gui::build_login_frame(c, "buh@firma.ru", {}, {}, [] {});
                        QWidget* frame = screen.frame;
                        auto controller = screen.controller;
                        after = [frame, controller] {
                            type(frame, "password_field", "secret");
                            controller.show_error("Неверная почта или пароль.");
                        };
                        return frame;
                    }});
    list.push_back({"08_login_busy", [](QWidget* c, After& after) {
                        auto screen = gui::build_login_frame(c, "buh@firma.ru", {}, {}, [] {});
                        QWidget* frame = screen.frame;
                        auto controller = screen.controller;
                        after = [frame, controller] {
                            type(frame, "password_field", "secret");
                            controller.set_busy(true);
                        };
                        return frame;
                    }});
    // The code step is shown with the confirm action busy and a service error at once.
    list.push_back({"09_reset_code_step_busy", [](QWidget* c, After& after) {
                        auto screen = gui::build_reset_frame(c, "buh@firma.ru", {}, {}, [] {});
                        auto controller = screen.controller;
                        QWidget* frame = screen.frame;
                        after = [frame, controller] {
                            controller.show_code_step();
                            type(frame, "code_field", "1234");
                            type(frame, "password_field", "новыйпароль");
                            controller.set_busy(gui::CodeStep::Confirm, true);
                            controller.show_error("Сервис недоступен, попробуйте позже.");
                        };
                        return frame;
                    }});
    // Here the last callback is a no-op lambda; shot 11 passes an empty callback in the same
    // place.
    list.push_back({"10_folder_step", [](QWidget* c, After&) {
                        return gui::build_folder_frame(c, "", {}, [] {}).frame;
                    }});
    // The path names notes.txt, which main creates as an ordinary empty file. So the folder step
    // is given a path that exists but is a file, and use_folder_button runs on it.
    list.push_back({"11_folder_step_error", [home_folder](QWidget* c, After& after) {
                        QWidget* frame = gui::build_folder_frame(c, "", {}, {}).frame;
                        after = [frame, home_folder] {
                            type(frame, "folder_field", (home_folder + "/notes.txt").c_str());
                            click(frame, "use_folder_button");
                        };
                        return frame;
                    }});
    // Six statuses numbered from 12, so "connecting" becomes "12_status_connecting" and "stopped"
    // becomes "17_status_stopped". The fixed shot after the loop therefore starts at 18. Each
    // lambda captures the pointer to a string literal, which stays valid after this array goes
    // away.
    const char* statuses[] = {"connecting", "online",       "auth_error",
                              "offline",    "config_error", "stopped"};
    int number = 12;
    for (const char* status : statuses) {
        const std::string name = std::to_string(number++) + "_status_" + status;
        list.push_back({name, [status](QWidget* c, After& after) {
                            auto screen = gui::build_status_frame(
                                c, {}, {}, {}, "/home/buh/Documents/Чеки на распознавание");
                            auto set_status = screen.set_status;
                            QPlainTextEdit* log = screen.log_widget;
                            after = [set_status, log, status] {
                                set_status(status);
                                for (const char* line : LOG_LINES) gui::append_log(log, line);
                            };
                            return screen.frame;
                        }});
    }
    // An empty scan folder, and the ten log lines appended six times (60 lines) to fill the log.
    // Then an Enter event is sent to the log widget.
    list.push_back({"18_status_no_folder_long_log", [](QWidget* c, After& after) {
                        auto screen = gui::build_status_frame(c, {}, {}, {}, "");
                        QPlainTextEdit* log = screen.log_widget;
                        after = [log] {
                            for (int i = 0; i < 6; ++i) {
                                for (const char* line : LOG_LINES) gui::append_log(log, line);
                            }
                            hover(log);
                        };
                        return screen.frame;
                    }});
    list.push_back({"19_settings", [](QWidget* c, After&) {
                        return gui::build_settings_frame(c, "buh@firma.ru",
                                                         "/home/buh/Documents/Сканы", {}, {}, {},
                                                         [] {})
                            .frame;
                    }});
    // Empty email and folder strings, then the busy state and an error message set together.
    list.push_back({"20_settings_no_email_busy_error", [](QWidget* c, After& after) {
                        auto screen = gui::build_settings_frame(c, "", "", {}, {}, {}, [] {});
                        auto controller = screen.controller;
                        after = [controller] {
                            controller.set_busy(true);
                            controller.show_error("Не удалось создать папку: Permission denied");
                        };
                        return screen.frame;
                    }});
    // The help text as it first opens, scrolled to the top.
    list.push_back({"21_help_top", [](QWidget* c, After&) {
                        return gui::build_help_frame(c, "/home/buh/Documents/Сканы", [] {});
                    }});
    list.push_back(
        {"22_help_end", [](QWidget* c, After& after) {
             // The hover and the 100 ms settle run before scrolling, so whatever the Enter event
             // changes is laid out before the scroll bar is moved to its maximum.
             QWidget* frame = gui::build_help_frame(c, "/home/buh/Documents/Сканы", [] {});
             after = [frame] {
                 auto* text = find<QTextEdit>(frame, "help_text");
                 hover(text);
                 settle(100);
                 text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
             };
             return frame;
         }});
    list.push_back(
        {"23_login_field_menu", [](QWidget* c, After& after) {
             // All text is selected first, then a right-button press is delivered directly to the
             // field at local point (40, 10). The global position is mapped from that same point
             // so the two agree.
             QWidget* frame = gui::build_login_frame(c, "buh@firma.ru", {}, {}, [] {}).frame;
             after = [frame] {
                 auto* field = find<QLineEdit>(frame, "email_field");
                 field->selectAll();
                 const QPointF local(40, 10);
                 QMouseEvent press(QEvent::MouseButtonPress, local, field->mapToGlobal(local),
                                   Qt::RightButton, Qt::RightButton, Qt::NoModifier);
                 QApplication::sendEvent(field, &press);
             };
             return frame;
         }});
    // An installed program: the code letter of its own local service, and its tables in the
    // documents folder.
    list.push_back({"24_register_code_letter", [](QWidget* c, After& after) {
                        // show_letter is given the path of a letter file in the local service's
                        // outbox. The email is typed and the code step shown first, as in shot 04.
                        auto screen = gui::build_register_frame(c, {}, {}, [] {});
                        QWidget* frame = screen.frame;
                        auto controller = screen.controller;
                        after = [frame, controller] {
                            type(frame, "email_field", "buh@firma.ru");
                            controller.show_code_step();
                            controller.show_letter(
                                "/home/buh/.local/share/kalvido-server/outbox/"
                                "1797312452114-482913.eml");
                        };
                        return frame;
                    }});
    list.push_back({"25_reset_code_letter_error", [](QWidget* c, After& after) {
                        // Like shot 24, but the reset flow, with a short code typed and an error
                        // shown under the letter.
                        auto screen = gui::build_reset_frame(c, "buh@firma.ru", {}, {}, [] {});
                        auto controller = screen.controller;
                        QWidget* frame = screen.frame;
                        after = [frame, controller] {
                            controller.show_code_step();
                            controller.show_letter(
                                "/home/buh/.local/share/kalvido-server/outbox/"
                                "1797312452114-482913.eml");
                            type(frame, "code_field", "4829");
                            controller.show_error("Неверный или просроченный код.");
                        };
                        return frame;
                    }});
    // Default StatusLinks: no tables path and no link callbacks.
    list.push_back({"26_status_installed",
                    [](QWidget* c, After& after) { return installed_status(c, after, {}); }});
    list.push_back({"27_help_installed", [](QWidget* c, After& after) {
                        // The extra last argument passes the tables folder to the help text. The
                        // after step scrolls to a third of the scroll range, for example 300 when
                        // the maximum is 900.
                        QWidget* frame = gui::build_help_frame(
                            c, "/home/buh/Документы/Сканы", [] {}, "/home/buh/Документы/Kalvido");
                        after = [frame] {
                            auto* text = find<QTextEdit>(frame, "help_text");
                            text->verticalScrollBar()->setValue(
                                text->verticalScrollBar()->maximum() / 3);
                        };
                        return frame;
                    }});
    list.push_back({"28_status_links", [](QWidget* c, After& after) {
                        // Every link callback is a non-empty no-op and tables_path is set, so all
                        // link inputs of the status frame are filled.
                        gui::StatusLinks links;
                        links.tables_path = "/home/buh/Документы/Kalvido";
                        links.on_open_scan_folder = [] {};
                        links.on_open_tables = [] {};
                        links.on_open_log = [] {};
                        return installed_status(c, after, links);
                    }});
    list.push_back({"29_settings_toggles", [](QWidget* c, After&) {
                        // Both toggles are shown and their callbacks report success by returning
                        // true.
                        gui::SettingsToggles toggles;
                        toggles.shown = true;
                        toggles.close_to_tray = true;
                        toggles.on_close_to_tray = [](bool) { return true; };
                        toggles.on_autostart = [](bool) { return true; };
                        return gui::build_settings_frame(
                                   c, "buh@firma.ru", "/home/buh/Документы/Сканы", {}, {}, {},
                                   [] {}, toggles)
                            .frame;
                    }});
    list.push_back({"30_tray_menu", [](QWidget* c, After& after) {
                        auto screen = gui::build_status_frame(c, {}, {}, {}, "/home/buh/Сканы");
                        // The after step holds the tray, and the connection to the container's
                        // destroyed signal keeps another copy. after_show is declared after the
                        // window in main, so it is destroyed first, and the connection's copy
                        // keeps the tray and its menu alive until the window deletes the
                        // container.
                        auto tray = std::make_shared<kalvido::app::Tray>(
                            kalvido::app::Tray::Actions{}, false);
                        after = [tray, c] {
                            // The menu as the tray opens it, beside the window.
                            tray->menu()->popup(c->window()->mapToGlobal(QPoint(420, 120)));
                            QObject::connect(c, &QObject::destroyed, [tray] {});
                        };
                        return screen.frame;
                    }});
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kalvido-screenshots OUT_DIR\n");
        return 2;
    }
    const QString out_dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out_dir);

    // Points the program's base folder at the directory named by KALVIDO_ICON_DIR before any
    // window is built.
    kalvido::config::set_base_dir(std::filesystem::path(KALVIDO_ICON_DIR));
    // A made-up user's home, so that the proposed folder reads like a real one.
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / "kalvido-screenshots" / "buh";
    // Creates the fake home's Documents folder; create_directories does nothing if the folders
    // already exist from an earlier run.
    std::filesystem::create_directories(home / "Documents");
    {
        // Opening with "w" creates or empties notes.txt; if the open fails, shot 11 simply has no
        // file to point at.
        std::FILE* file = std::fopen((home / "notes.txt").c_str(), "w");
        if (file) std::fclose(file);
    }
    gui::set_home_dir(home);
    // The folder chooser always returns an empty string, so no file dialog opens and stops the
    // run.
    gui::set_folder_chooser([](QWidget*, const QString&, const QString&) { return QString(); });

    int failures = 0;
    // Every shot is taken at both sizes; 640x600 equals the window's minimum size.
    for (const QSize size : {QSize(700, 760), QSize(640, 600)}) {
        for (const Shot& shot : shots(home.string())) {
            // A new top-level window for each shot, destroyed at the end of the iteration together
            // with its layouts, container and frame, which are all its children.
            QWidget window;
            window.setWindowTitle(QStringLiteral("Kalvido"));
            window.setWindowIcon(QIcon(gui::native_text(gui::icon_path())));
            gui::apply_global_style(&window);
            window.setMinimumSize(640, 600);
            auto* window_layout = new QVBoxLayout(&window);
            window_layout->setContentsMargins(0, 0, 0, 0);
            auto* container = new QWidget(&window);
            auto* container_layout = new QVBoxLayout(container);
            container_layout->setContentsMargins(0, 0, 0, 0);
            window_layout->addWidget(container);

            // Stays empty unless the shot's builder fills it.
            std::function<void()> after_show;
            QWidget* frame = shot.build(container, after_show);
            container_layout->addWidget(frame);
            window.move(0, 0);
            window.resize(size);
            window.show();
            window.activateWindow();
            // The first settle lets the window appear and lay out before the after step runs. The
            // second lets the after step's clicks, text and scrolling paint before the picture is
            // taken.
            settle(250);
            if (after_show) after_show();
            settle(350);

            // For example "01_welcome_700x760.png" for the first shot at the first size.
            const QString file = QStringLiteral("%1/%2_%3x%4.png")
                                     .arg(out_dir, QString::fromStdString(shot.name))
                                     .arg(size.width())
                                     .arg(size.height());
            // The crop covers the window's client area at its geometry. That geometry is 0,0 after
            // the move, since no window manager adds a frame.
            const QString crop = QStringLiteral("%1x%2+%3+%4")
                                     .arg(window.width())
                                     .arg(window.height())
                                     .arg(window.geometry().x())
                                     .arg(window.geometry().y());
            // execute blocks until `import` exits; a nonzero code, or a failure to start the
            // program, is counted below.
            const int code =
                QProcess::execute(QStringLiteral("import"),
                                  {QStringLiteral("-window"), QStringLiteral("root"),
                                   QStringLiteral("-crop"), crop, QStringLiteral("+repage"), file});
            // If the layout needs more room than the requested size, the window ends up larger.
            // That counts as a failure, but the picture has already been written.
            if (window.size() != size) {
                std::fprintf(stderr, "%s: window is %dx%d, not %dx%d\n", qPrintable(file),
                             window.width(), window.height(), size.width(), size.height());
                ++failures;
            }
            if (code != 0) {
                std::fprintf(stderr, "import failed for %s\n", qPrintable(file));
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(file));
            }
        }
    }
    // Any size mismatch or import failure makes the exit status 1; the run still goes through all
    // shots first.
    return failures == 0 ? 0 : 1;
}
