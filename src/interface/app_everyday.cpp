// The application controller's part for a program kept open all day: the log file, the tray
// icon and its notifications, the close button's meaning, start at login, and the lines of
// the screens that open a folder or a file.
#include <algorithm>
#include <system_error>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include "common/atomic_file.h"
#include "common/channels.h"
#include "common/paths.h"
#include "common/text.h"
#include "interface/app.h"
#include "interface/autostart.h"
#include "interface/message_box.h"
#include "interface/single_instance.h"

namespace kalvido::app {
namespace {

// Room for the window's title bar, which the window's own size does not count.
constexpr int TITLE_BAR_ALLOWANCE = 40;
// Stored only as true; switching it off erases the key, so an absent key and a non-boolean value
// both read as off in close_to_tray().
const char* const CLOSE_TO_TRAY_KEY = "close_to_tray";

// The close button of the main window asks the application controller first.
class CloseFilter : public QObject {
public:
    // Parented to the watched object, so Qt deletes the filter together with it and the callback
    // is not reached after that.
    CloseFilter(QObject* parent, std::function<bool()> on_close)
        : QObject(parent), on_close_(std::move(on_close)) {}

protected:
    // When the callback refuses the close, the event is ignored and consumed so the window stays;
    // every other event, and an accepted close, goes on to the default handling.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && !on_close_()) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> on_close_;
};

// An empty path here means no log file at all, the same as an explicit empty option; the folder
// name is capitalised on Windows only.
std::filesystem::path default_log_file() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) return {};
    const char* folder =
        config::current_platform() == config::Platform::Windows ? "Kalvido" : "kalvido";
    return common::path_from_utf8(data.toStdString()) / folder / "kalvido.log";
}

// The letter's text for a person: its body when it has headers, the whole file otherwise.
std::string letter_body(const std::string& letter) {
    // The CRLF blank line is tried before the LF one, and the first match wins; for example
    // "Subject: x\r\n\r\nCode" gives "Code", and a file with neither separator is returned whole.
    for (const char* gap : {"\r\n\r\n", "\n\n"}) {
        const auto at = letter.find(gap);
        if (at != std::string::npos) return letter.substr(at + std::string(gap).size());
    }
    return letter;
}

}  // namespace

// An invalid rectangle (no screen known) keeps the wanted size. Example: 700x760 wanted on a
// 1366x728 area gives 700x688, since 728 - 40 = 688 is below 760; max(1, …) keeps the height
// positive on an area 40 pixels high or less.
QSize initial_window_size(QSize wanted, QRect available) {
    if (!available.isValid()) return wanted;
    return {std::min(wanted.width(), available.width()),
            std::min(wanted.height(), std::max(1, available.height() - TITLE_BAR_ALLOWANCE))};
}

void App::setup_everyday() {
    QRect available;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        available = screen->availableGeometry();
    }
    root_->resize(initial_window_size({WINDOW_WIDTH, WINDOW_HEIGHT}, available));
    // The lambda captures this; the filter is a child of root_, which the App owns.
    root_->installEventFilter(new CloseFilter(root_.get(), [this] { return on_close_request(); }));

    // A log file that cannot be enabled is cleared after the warning, so open_log_file() later
    // tells the user there is none instead of opening a stale path.
    log_file_ = options_.log_file ? *options_.log_file : default_log_file();
    if (!log_file_.empty()) {
        const std::string failure = common::enable_log_file(log_file_);
        if (!failure.empty()) {
            common::log().warn("Журнал не пишется в файл {}: {}", common::path_to_utf8(log_file_),
                               failure);
            log_file_.clear();
        } else {
            common::log().debug("Kalvido запущена");
        }
    }

    // An explicit option wins over asking the desktop; the Tray is created either way, so tray_ is
    // non-null after this function even without an icon.
    const bool with_icon = options_.tray ? *options_.tray : tray_available();
    Tray::Actions actions;
    actions.show_window = [this] { show_window(); };
    actions.open_workbook = [this] { open_workbook(); };
    actions.open_scan_folder = [this] { open_scan_folder(); };
    actions.quit = [this] { quit(); };
    tray_ = std::make_unique<Tray>(std::move(actions), with_icon);
    if (tray_->has_icon()) {
        // Hidden in the tray, the window is no longer what keeps the program running: a box
        // closed meanwhile must not end it. The close filter ends it instead.
        restore_quit_on_close_ = QGuiApplication::quitOnLastWindowClosed();
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }
    // Parented to context_, so the timer stops and is deleted with it; monitor_step runs on the
    // interface thread every monitor_ms.
    auto* monitor = new QTimer(context_);
    QObject::connect(monitor, &QTimer::timeout, context_, [this] { monitor_step(); });
    monitor->start(options_.monitor_ms);
}

bool App::starts_hidden() const {
    // False before setup_everyday has created the tray, and false without an icon, since a hidden
    // window with no icon could not be shown again.
    return options_.start_in_tray && tray_ && tray_->has_icon();
}

bool App::close_to_tray() const {
    const auto found = cfg_.find(CLOSE_TO_TRAY_KEY);
    // Missing key or a value that is not a boolean both count as off.
    return found != cfg_.end() && found->is_boolean() && found->get<bool>();
}

void App::show_window() {
    bring_to_front(root_.get());
}

void App::quit() {
    // Set before close() so that on_close_request, reached through the close filter, accepts the
    // close instead of hiding the window in the tray.
    quitting_ = true;
    root_->close();
    QCoreApplication::quit();
}

bool App::on_close_request() {
    // Hiding happens only when not quitting, the user chose it and an icon exists; otherwise the
    // close is accepted and quitting_ is set so later closes go straight through.
    if (!quitting_ && close_to_tray() && tray_->has_icon()) {
        root_->hide();
        // The explanation is shown once per run, at the first hide.
        if (!told_about_tray_) {
            told_about_tray_ = true;
            tray_->notify("Kalvido работает в трее",
                          "Сканы по-прежнему принимаются. Окно — щелчком по значку, выход — "
                          "в его меню.",
                          false);
        }
        return false;
    }
    quitting_ = true;
    // With a tray icon the last window closing no longer ends the event loop by itself.
    if (tray_->has_icon()) QCoreApplication::quit();
    return true;
}

void App::monitor_step() {
    const auto now = Notifier::Clock::now();
    // Every queued notice gets the same timestamp, so the notifier judges this batch against one
    // moment.
    for (const common::Notice& notice : common::notice_queue().drain()) notifier_.add(notice, now);
    const common::StatusSince status = common::current_status();
    notifier_.watch_status(status.status, status.since);
    // The status screen's poll keeps the icon current while it is shown; elsewhere this does.
    if (gen_ != status_gen_) tray_->set_status(common::status_text(status.status));
    for (const Notification& message : notifier_.due(now)) {
        common::log().debug("Уведомление: {}: {}", message.title, message.text);
        tray_->notify(message.title, message.text, message.warning);
    }
}

void App::open_location(const std::filesystem::path& path, const std::string& what) {
    const std::string shown = gui::native_text(path).toStdString();
    // The error_code overload does not throw; an error checking the path is reported like a
    // missing path.
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
        message_box::error(window(), "Не удалось открыть", what + " не найден: " + shown);
        return;
    }
    // A path that exists but that the system cannot open gets a second message asking to open it
    // by hand.
    if (gui::open_file(path)) return;
    message_box::error(window(), "Не удалось открыть",
                       "Система не смогла открыть " + shown +
                           "\nОткройте это место в файловом менеджере вручную.");
}

void App::open_workbook() {
    const std::filesystem::path folder = config::program_dir().path;
    const std::filesystem::path workbook = folder / common::path_from_utf8("Чеки.xlsx");
    std::error_code missing;
    // A missing workbook is expected before the first receipt, so it gets an information box
    // rather than an error.
    if (!std::filesystem::exists(workbook, missing)) {
        message_box::information(window(), "Таблицы ещё нет",
                                 "«Чеки.xlsx» появится в папке " +
                                     gui::native_text(folder).toStdString() +
                                     " с первым распознанным чеком.");
        return;
    }
    open_location(workbook, "Файл");
}

void App::open_scan_folder() {
    // A value of only spaces trims to empty and is treated as no folder chosen.
    const std::string folder(common::trim(config::text_of(cfg_, "scan_folder")));
    if (folder.empty()) {
        message_box::information(window(), "Папка не выбрана",
                                 "Папка для сканов не выбрана — откройте настройки.");
        return;
    }
    open_location(common::path_from_utf8(folder), "Путь");
}

void App::open_tables_folder() {
    // The documents folder's "Kalvido" is made at the first table; opening it makes it now.
    open_location(config::base_dir(), "Путь");
}

void App::open_log_file() {
    if (log_file_.empty()) {
        message_box::error(window(), "Не удалось открыть",
                           "Журнал программы не пишется в файл: его папка недоступна.");
        return;
    }
    open_location(log_file_, "Файл");
}

void App::show_letter_text(const std::filesystem::path& letter) {
    std::string text;
    // A read failure shows the exception's text and stops; otherwise only the body, trimmed, is
    // shown.
    try {
        text = letter_body(common::read_all(letter));
    } catch (const std::exception& failure) {
        message_box::error(window(), "Не удалось открыть письмо",
                           std::string("Не удалось прочитать письмо с кодом: ") + failure.what());
        return;
    }
    message_box::information(window(), "Письмо с кодом",
                             "Система не смогла открыть файл письма, вот его текст:\n\n" +
                                 std::string(common::trim(text)));
}

gui::StatusLinks App::status_links() {
    gui::StatusLinks links;
    // The path text shown on the status screen is the program folder's, while on_open_tables opens
    // config::base_dir().
    links.tables_path = gui::native_text(config::program_dir().path).toStdString();
    links.on_open_scan_folder = [this] { open_scan_folder(); };
    links.on_open_tables = [this] { open_tables_folder(); };
    links.on_open_log = [this] { open_log_file(); };
    return links;
}

gui::SettingsToggles App::settings_toggles(std::shared_ptr<gui::SettingsController> ctl) {
    gui::SettingsToggles toggles;
    toggles.shown = true;
    toggles.close_to_tray = close_to_tray();
    toggles.tray_available = tray_->has_icon();
    toggles.autostart = autostart::enabled();
    // The toggle's result is change_and_save's: false when the save failed and the record was put
    // back, so the screen can undo the switch.
    toggles.on_close_to_tray = [this](bool on) {
        return change_and_save([on](config::Settings& cfg) {
            if (on) {
                cfg[CLOSE_TO_TRAY_KEY] = true;
            } else {
                cfg.erase(CLOSE_TO_TRAY_KEY);
            }
        });
    };
    // Captures the settings controller by shared pointer so it stays valid for the toggle; success
    // clears an earlier error line, failure shows the reason and returns false.
    toggles.on_autostart = [ctl](bool on) {
        const std::string executable = QCoreApplication::applicationFilePath().toStdString();
        const std::string failure = autostart::set_enabled(on, common::path_from_utf8(executable));
        if (failure.empty()) {
            ctl->show_error(std::string());
            return true;
        }
        ctl->show_error(std::string(on ? "Не удалось включить" : "Не удалось выключить") +
                        " запуск при входе в систему: " + failure);
        return false;
    };
    return toggles;
}

}  // namespace kalvido::app
