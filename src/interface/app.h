// The application controller: the one window, the settings record, the watcher controller,
// the navigation between screens and every call to the service made from a screen.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "intake/folder_watch.h"
#include "interface/gui/gui.h"
#include "interface/local_service.h"
#include "interface/service_supervisor.h"
#include "interface/notifier.h"
#include "interface/tray.h"
#include "service/api_client.h"
#include "settings/config.h"

#include <QRect>
#include <QSize>

class QObject;
class QWidget;

namespace kalvido::app {

inline constexpr const char* WINDOW_TITLE = "Kalvido";
inline constexpr int WINDOW_WIDTH = 700;
inline constexpr int WINDOW_HEIGHT = 760;
inline constexpr int MIN_WINDOW_WIDTH = 640;
inline constexpr int MIN_WINDOW_HEIGHT = 600;
inline constexpr int POLL_MS = 200;
inline constexpr const char* NET_ERROR_TEXT = "Сервис недоступен, попробуйте позже.";

// Pauses that the program keeps and tests or benchmarks shorten.
struct AppOptions {
    int poll_ms = POLL_MS;             // status screen's poll of the channels
    folder_watch::WatchOptions watch;  // every watcher run of the controller
    // The service address when the settings name none; empty: the built-in one.
    std::string default_server_url;
    LocalServiceOptions local_service;  // the bundled service, kept alive
    // Longest wait, when the window closes, for the watcher run to end before the local
    // service is stopped.
    std::chrono::milliseconds close_wait{5000};
    // The program's log file: nullopt is "kalvido.log" in the data folder, an empty path none.
    std::optional<std::filesystem::path> log_file;
    // Whether there is a tray icon: nullopt asks the desktop.
    std::optional<bool> tray;
    // Started at login: the window stays hidden when there is a tray icon.
    bool start_in_tray = false;
    int monitor_ms = 1000;  // how often the tray and its notifications catch up
};

// Lines of this run kept for a status screen built again.
inline constexpr std::size_t LOG_HISTORY_LINES = 2000;

// The window's first size: the wanted one, within the screen's available area (minus
// room for the title bar).
QSize initial_window_size(QSize wanted, QRect available);

// Hands work from any thread to the interface thread while the window lives. Once closed,
// work is dropped, so a late result never reaches a destroyed widget.
class Relay {
public:
    explicit Relay(QObject* context) : context_(context) {}
    // Interface thread, before the context object is destroyed.
    void close();
    // Any thread. Queues `work` on the context's thread; false when already closed.
    bool post(std::function<void()> work);

private:
    std::mutex mutex_;
    QObject* context_;
};

// Background threads of this module (service calls, restarts, stops) not yet finished.
int background_threads();

class App {
public:
    // Start-up up to the first screen; the caller shows window() and runs the event loop.
    explicit App(AppOptions options = {});
    // Drops late results and signals the watcher run without waiting for it.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    QWidget* window() const { return root_.get(); }
    QWidget* container() const { return container_; }
    int generation() const { return gen_; }
    const config::Settings& settings() const { return cfg_; }
    const std::string& server_url() const { return server_url_; }
    folder_watch::FolderController& watcher() { return *watcher_; }
    // The supervisor of this user's own local service, or nullptr when the settings name
    // another service.
    ServiceSupervisor* service_supervisor() const { return supervisor_.get(); }
    // The address calls go to now: the proven local service's (empty while there is none),
    // else server_url().
    std::string current_url() const;
    // For closing: stops watching first (an upload in flight is abandoned, nothing is moved),
    // waits a bounded time for the run to end, and only then stops the local service. Also
    // run by the destructor; later calls do nothing.
    void close_down();

    // Shows, raises and focuses the window (from the tray, or a second launch).
    void show_window();
    // The program's one way to end: the window closes and the event loop ends.
    void quit();
    // True while the window stays hidden at start (started at login, with a tray icon).
    bool starts_hidden() const;
    Tray* tray() const { return tray_.get(); }
    // The program's log file, empty when it has none.
    const std::filesystem::path& log_file() const { return log_file_; }
    bool close_to_tray() const;

    // Screen functions; each replaces the current screen.
    void show_welcome();
    void show_register();
    void show_login();
    void show_reset(const std::string& initial_email = {}, bool from_settings = false);
    void show_folder_step();
    void show_help();
    void show_settings();
    void show_status();

private:
    using BusyAction = std::function<void(bool busy)>;

    // Registration and password change share one form and one flow.
    enum class CodeForm { Register, Reset };
    void show_code_form(CodeForm form, const std::string& initial_email, bool from_settings);
    void after_code_confirmed(CodeForm form, const std::string& email, const std::string& password,
                              bool from_settings);
    // Links the letter with the code once our own service has saved it (shortly after its
    // reply), while the screen that asked is shown.
    void show_letter_when_saved(std::shared_ptr<gui::CodeFormController> ctl,
                                const std::string& email,
                                std::chrono::system_clock::time_point asked_at, int my_gen,
                                int tries_left);
    // Where the screens say the tables are: empty when beside the program.
    std::string tables_folder_text() const;

    void clear_container();
    void place(QWidget* frame);
    void poll_step(int my_gen, const gui::StatusScreen& screen);

    // Log file, tray, notifications, window size and the close button's meaning.
    void setup_everyday();
    void monitor_step();
    bool on_close_request();
    void open_location(const std::filesystem::path& path, const std::string& what);
    void open_workbook();
    void open_scan_folder();
    void open_tables_folder();
    void open_log_file();
    void show_letter_text(const std::filesystem::path& letter);
    gui::StatusLinks status_links();
    gui::SettingsToggles settings_toggles(std::shared_ptr<gui::SettingsController> ctl);

    // The copy of the record that a watcher run gets.
    config::Settings watch_settings() const;
    void start_workers();
    void restart_workers(BusyAction set_busy, std::optional<std::string> done_message);
    void proceed_after_auth();
    void on_logout();

    // The local service's supervisor and what its ups and downs do to watching.
    void supervise_local_service(const std::string& default_url);
    void on_service_up();
    void on_service_down();

    // Changes the record and saves it; on a failed save the user is told, the record is
    // put back as it was and false is returned.
    bool change_and_save(const std::function<void(config::Settings& cfg)>& change);
    bool store_account(const std::string& email, const std::string& password);

    // The account-flow pattern: busy on, the call on a background thread, busy off, then
    // on_success or the error text. A completion for a screen that was left does nothing.
    void account_request(std::function<void(api::HttpClient& client, const std::string& url)> call,
                         BusyAction set_busy,
                         std::function<void(const std::string& text)> show_error,
                         std::function<void()> on_success);

    AppOptions options_;
    std::unique_ptr<QWidget> root_;
    QWidget* container_ = nullptr;
    QObject* context_ = nullptr;
    std::shared_ptr<Relay> relay_;
    config::Settings cfg_;
    std::string server_url_;
    // The session of the last sign-in on the sign-in screen, ended at sign-out.
    std::string session_token_;
    std::shared_ptr<folder_watch::FolderController> watcher_;
    std::unique_ptr<ServiceSupervisor> supervisor_;
    bool closed_ = false;
    int gen_ = 0;

    std::deque<std::string> log_history_;
    std::string shown_status_ = "connecting";
    int status_gen_ = -1;  // the generation of the status screen last shown
    std::filesystem::path log_file_;
    std::unique_ptr<Tray> tray_;
    Notifier notifier_;
    bool quitting_ = false;
    bool told_about_tray_ = false;
    bool restore_quit_on_close_ = false;
};

// The program: application object, window, event loop; ends the process when the window
// is closed, without waiting for the watcher thread.
int run_app(int argc, char** argv);

}  // namespace kalvido::app
