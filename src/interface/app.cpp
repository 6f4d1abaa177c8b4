// The application controller: start-up, navigation, account flows, watching and the
// status screen's poll of the log and status channels.
#include "interface/app.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "common/channels.h"
#include "common/paths.h"
#include "common/text.h"
#include "credentials/credential_store.h"
#include "interface/app_detail.h"
#include "interface/autostart.h"
#include "interface/message_box.h"
#include "interface/single_instance.h"
#include "interface/translations.h"

namespace kalvido::app {
namespace {

// Trivially destructible, so a detached thread may still touch it while the process ends.
std::atomic<int> background_count{0};

void spawn(std::function<void()> body) {
    detail::spawn_background(std::move(body));
}

// How long the code step looks for the letter of our own service: 50 times, 100 ms apart.
constexpr int LETTER_TRIES = 50;
constexpr int LETTER_POLL_MS = 100;

const char* const LOGOUT_QUESTION =
    "Выйти из аккаунта? Почта и пароль будут удалены с этого компьютера, для приёма чеков "
    "нужно будет войти снова.";

}  // namespace

// A thread that does not keep the program alive: detached, and the process ends without
// waiting for it.
void detail::spawn_background(std::function<void()> body) {
    background_count.fetch_add(1);
    try {
        std::thread([body = std::move(body)]() {
            body();
            background_count.fetch_sub(1);
        }).detach();
    } catch (...) {
        background_count.fetch_sub(1);
        throw;
    }
}

bool detail::_account_saved(const config::Settings& cfg) {
    return config::is_filled(cfg, "email") && config::is_filled(cfg, "password");
}

std::string detail::_net_error_text(const std::exception_ptr& error) {
    if (!error) return NET_ERROR_TEXT;
    try {
        std::rethrow_exception(error);
    } catch (const api::RegisterError& rejected) {
        return rejected.what();
    } catch (const api::AuthError& rejected) {
        return rejected.what();
    } catch (...) {
        return NET_ERROR_TEXT;
    }
}

void Relay::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = nullptr;
}

bool Relay::post(std::function<void()> work) {
    // Posting under the lock means the context cannot be destroyed in between: its owner
    // closes the relay first. An event still queued when the context dies is discarded
    // with it by Qt.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!context_) return false;
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    return true;
}

int background_threads() {
    return background_count.load();
}

void detail::_run_async(std::function<void(api::HttpClient& client)> call,
                        std::function<void()> on_done,
                        std::function<void(std::exception_ptr)> on_error,
                        std::shared_ptr<Relay> relay) {
    spawn([call = std::move(call), on_done = std::move(on_done), on_error = std::move(on_error),
           relay = std::move(relay)]() {
        std::exception_ptr failure;
        try {
            api::HttpClient client;
            call(client);
            client.close();
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            if (failure) {
                relay->post([on_error, failure]() { on_error(failure); });
            } else {
                relay->post(on_done);
            }
        } catch (...) {
            // Nothing to hand the outcome to: the screen simply keeps its busy state.
        }
    });
}

App::App(AppOptions options) : options_(std::move(options)) {
    common::setup_logging();

    root_ = std::make_unique<QWidget>();
    root_->setObjectName(QStringLiteral("main_window"));
    root_->setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    const std::filesystem::path icon = gui::icon_path();
    std::error_code missing;
    if (std::filesystem::is_regular_file(icon, missing)) {
        root_->setWindowIcon(QIcon(gui::native_text(icon)));
    }
    root_->setMinimumSize(MIN_WINDOW_WIDTH, MIN_WINDOW_HEIGHT);
    gui::apply_global_style(root_.get());

    auto* root_layout = new QVBoxLayout(root_.get());
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    container_ = new QWidget(root_.get());
    container_->setObjectName(QStringLiteral("container"));
    auto* layout = new QVBoxLayout(container_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    root_layout->addWidget(container_);

    context_ = new QObject(root_.get());
    relay_ = std::make_shared<Relay>(context_);

    cfg_ = config::load();
    setup_everyday();
    const std::string default_url = options_.default_server_url.empty()
                                        ? api::default_server_url()
                                        : options_.default_server_url;
    server_url_ = config::text_of(cfg_, "server_url");
    if (server_url_.empty()) server_url_ = default_url;
    watcher_ = std::make_shared<folder_watch::FolderController>(options_.watch);
    // Before watching starts, so that its first sign-in waits for the service.
    supervise_local_service(default_url);
    gen_ = 0;

    if (config::is_complete(cfg_)) {
        start_workers();
    } else if (detail::_account_saved(cfg_)) {
        show_folder_step();
    } else {
        show_welcome();
    }
}

App::~App() {
    close_down();
    relay_->close();
    tray_.reset();
    if (restore_quit_on_close_) QGuiApplication::setQuitOnLastWindowClosed(true);
    root_.reset();
}

void App::clear_container() {
    ++gen_;
    for (QWidget* child : container_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The screen may be inside its own button's click handler: take it off the window
        // now, delete it once that handler has returned.
        container_->layout()->removeWidget(child);
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
}

void App::place(QWidget* frame) {
    container_->layout()->addWidget(frame);
    frame->show();
}

bool App::change_and_save(const std::function<void(config::Settings& cfg)>& change) {
    config::Settings before = cfg_;
    change(cfg_);
    std::string reason;
    try {
        config::save(cfg_);
        return true;
    } catch (const std::system_error& failure) {
        reason = failure.code().message();
    } catch (const std::exception& failure) {
        reason = failure.what();
    }
    cfg_ = std::move(before);
    message_box::error(window(), "Ошибка", "Не удалось сохранить настройки: " + reason);
    return false;
}

bool App::store_account(const std::string& email, const std::string& password) {
    return change_and_save([&](config::Settings& cfg) {
        cfg["email"] = email;
        cfg["password"] = password;
    });
}

void App::account_request(std::function<void(api::HttpClient& client, const std::string& url)> call,
                          BusyAction set_busy,
                          std::function<void(const std::string& text)> show_error,
                          std::function<void()> on_success) {
    const int my_gen = gen_;
    set_busy(true);
    std::function<void(api::HttpClient & client)> request;
    if (supervisor_) {
        // Our service may be coming up or restarting: the call waits for it, off this thread.
        request = [address = supervisor_->address(), wait = options_.local_service.ready_timeout,
                   call = std::move(call)](api::HttpClient& client) {
            const std::optional<std::string> url = address->wait(wait);
            if (!url) throw api::ServiceFailure("локальный сервис не отвечает");
            call(client, *url);
        };
    } else {
        request = [url = server_url_, call = std::move(call)](api::HttpClient& client) {
            call(client, url);
        };
    }
    detail::_run_async(
        std::move(request),
        [this, my_gen, set_busy, on_success]() {
            if (gen_ != my_gen) return;
            set_busy(false);
            on_success();
        },
        [this, my_gen, set_busy, show_error](std::exception_ptr error) {
            if (gen_ != my_gen) return;
            set_busy(false);
            show_error(detail::_net_error_text(error));
        },
        relay_);
}

void App::show_welcome() {
    clear_container();
    place(gui::build_welcome_frame(
        container_, [this]() { show_register(); }, [this]() { show_login(); }));
}

void App::show_register() {
    show_code_form(CodeForm::Register, {}, false);
}

void App::show_login() {
    clear_container();
    auto ctl = std::make_shared<gui::LoginController>();
    auto handle_login = [this, ctl](const std::string& email, const std::string& password) {
        // Watching signs in by itself; this session is kept only to be ended at sign-out.
        auto token = std::make_shared<std::string>();
        account_request(
            [email, password, token](api::HttpClient& client, const std::string& url) {
                *token = api::login(client, url, email, password);
            },
            [ctl](bool value) { ctl->set_busy(value); },
            [ctl](const std::string& text) { ctl->show_error(text); },
            [this, email, password, token]() {
                session_token_ = *token;
                if (!store_account(email, password)) return;
                proceed_after_auth();
            });
    };
    auto screen = gui::build_login_frame(
        container_, config::text_of(cfg_, "email"), handle_login,
        [this](const std::string& typed_email) { show_reset(typed_email, false); },
        [this]() { show_welcome(); });
    *ctl = screen.controller;
    place(screen.frame);
}

void App::show_reset(const std::string& initial_email, bool from_settings) {
    show_code_form(CodeForm::Reset, initial_email, from_settings);
}

void App::show_code_form(CodeForm form, const std::string& initial_email, bool from_settings) {
    clear_container();
    auto ctl = std::make_shared<gui::CodeFormController>();
    auto busy = [ctl](gui::CodeStep step) {
        return [ctl, step](bool value) { ctl->set_busy(step, value); };
    };
    auto error = [ctl](const std::string& text) { ctl->show_error(text); };

    auto handle_send_code = [this, form, ctl, busy, error](const std::string& email) {
        const auto asked_at = std::chrono::system_clock::now();
        account_request(
            [form, email](api::HttpClient& client, const std::string& url) {
                if (form == CodeForm::Register) {
                    api::register_start(client, url, email);
                } else {
                    api::reset_password_start(client, url, email);
                }
            },
            busy(gui::CodeStep::Send), error,
            [this, ctl, email, asked_at]() {
                ctl->show_code_step();
                show_letter_when_saved(ctl, email, asked_at, gen_, LETTER_TRIES);
            });
    };
    auto handle_confirm = [this, form, busy, error, from_settings](const std::string& email,
                                                                   const std::string& code,
                                                                   const std::string& password) {
        account_request(
            [form, email, code, password](api::HttpClient& client, const std::string& url) {
                if (form == CodeForm::Register) {
                    api::register_confirm(client, url, email, code, password);
                } else {
                    api::reset_password_confirm(client, url, email, code, password);
                }
            },
            busy(gui::CodeStep::Confirm), error,
            [this, form, email, password, from_settings]() {
                after_code_confirmed(form, email, password, from_settings);
            });
    };
    gui::FormScreen<gui::CodeFormController> screen;
    if (form == CodeForm::Register) {
        screen = gui::build_register_frame(container_, handle_send_code, handle_confirm,
                                           [this]() { show_welcome(); });
    } else {
        gui::Action back = [this, from_settings]() {
            if (from_settings) {
                show_settings();
            } else {
                show_login();
            }
        };
        screen = gui::build_reset_frame(container_, initial_email, handle_send_code, handle_confirm,
                                        back);
    }
    *ctl = screen.controller;
    ctl->on_letter_unopened(
        [this](const std::filesystem::path& letter) { show_letter_text(letter); });
    place(screen.frame);
}

void App::show_letter_when_saved(std::shared_ptr<gui::CodeFormController> ctl,
                                 const std::string& email,
                                 std::chrono::system_clock::time_point asked_at, int my_gen,
                                 int tries_left) {
    // Our own service keeps its letters in a folder the user never sees. It writes them
    // after its reply, so the letter of this request may still be on its way.
    if (!supervisor_ || gen_ != my_gen) return;
    // Same machine, same clock: a letter named before the request is an earlier one.
    if (auto letter = newest_letter(supervisor_->outbox(), email, asked_at)) {
        ctl->show_letter(*letter);
        return;
    }
    if (tries_left <= 1) return;
    QTimer::singleShot(LETTER_POLL_MS, context_,
                       [this, ctl, email, asked_at, my_gen, tries_left]() {
                           show_letter_when_saved(ctl, email, asked_at, my_gen, tries_left - 1);
                       });
}

void App::after_code_confirmed(CodeForm form, const std::string& email, const std::string& password,
                               bool from_settings) {
    if (!store_account(email, password)) return;
    if (form == CodeForm::Register) {
        message_box::information(window(), "Регистрация завершена",
                                 "Аккаунт " + email +
                                     " создан, вход выполнен.\nОсталось указать папку, "
                                     "куда сканер кладёт файлы.");
    } else if (from_settings) {
        restart_workers({}, std::string("Пароль изменён, приём чеков перезапущен."));
        return;
    } else {
        message_box::information(window(), "Готово", "Пароль изменён, вход выполнен.");
    }
    proceed_after_auth();
}

std::string App::tables_folder_text() const {
    const config::ProgramDir program = config::program_dir();
    if (program.beside_executable) return {};
    return gui::native_text(program.path).toStdString();
}

void App::show_folder_step() {
    clear_container();
    auto on_use_folder = [this](const std::string& folder) {
        if (!change_and_save([&](config::Settings& cfg) { cfg["scan_folder"] = folder; })) return;
        start_workers();
    };
    auto screen = gui::build_folder_frame(container_, config::text_of(cfg_, "scan_folder"),
                                          on_use_folder, [this]() { show_welcome(); });
    place(screen.frame);
}

void App::show_help() {
    clear_container();
    gui::Action back;
    if (config::is_complete(cfg_)) {
        back = [this]() { show_status(); };
    } else {
        back = [this]() { show_welcome(); };
    }
    place(gui::build_help_frame(
        container_, config::text_of(cfg_, "scan_folder"), back, tables_folder_text(),
        log_file_.empty() ? std::string() : gui::native_text(log_file_).toStdString()));
}

void App::show_settings() {
    clear_container();
    auto ctl = std::make_shared<gui::SettingsController>();
    auto on_save_folder = [this, ctl](const std::string& folder) {
        if (!change_and_save([&](config::Settings& cfg) { cfg["scan_folder"] = folder; })) return;
        const std::string message = folder.empty() ? std::string("Слежение за папкой выключено.")
                                                   : "Папка сохранена:\n" + folder;
        restart_workers([ctl](bool value) { ctl->set_busy(value); }, message);
    };
    auto on_change_password = [this]() { show_reset(config::text_of(cfg_, "email"), true); };
    auto screen = gui::build_settings_frame(
        container_, config::text_of(cfg_, "email"), config::text_of(cfg_, "scan_folder"),
        on_save_folder, on_change_password, [this]() { on_logout(); }, [this]() { show_status(); },
        settings_toggles(ctl));
    *ctl = screen.controller;
    place(screen.frame);
}

void App::show_status() {
    clear_container();
    const gui::StatusScreen screen = gui::build_status_frame(
        container_, [this]() { show_settings(); }, [this]() { show_help(); },
        [this]() { on_logout(); }, std::string(common::trim(config::text_of(cfg_, "scan_folder"))),
        tables_folder_text(), status_links());
    place(screen.frame);
    status_gen_ = gen_;
    // A screen built again shows this run's lines so far and the status as it stands.
    for (const std::string& line : log_history_) gui::append_log(screen.log_widget, line);
    screen.set_status(shown_status_);
    poll_step(gen_, screen);
}

void App::poll_step(int my_gen, const gui::StatusScreen& screen) {
    if (gen_ != my_gen) return;
    for (std::string& line : common::log_queue().drain()) {
        gui::append_log(screen.log_widget, line);
        log_history_.push_back(std::move(line));
        if (log_history_.size() > LOG_HISTORY_LINES) log_history_.pop_front();
    }
    const std::vector<common::WatchStatus> statuses = common::status_queue().drain();
    if (!statuses.empty()) {
        shown_status_ = common::status_text(statuses.back());
        screen.set_status(shown_status_);
        if (tray_) tray_->set_status(shown_status_);
    }
    // The frame as timer context: a step never fires once the screen is destroyed.
    QTimer::singleShot(options_.poll_ms, screen.frame,
                       [this, my_gen, screen]() { poll_step(my_gen, screen); });
}

void App::start_workers() {
    // Without a proven local service, watching starts once it is proven (on_service_up), and
    // the status screen reads "connecting" or "offline" meanwhile.
    if (!supervisor_ || !supervisor_->url().empty()) watcher_->start(watch_settings());
    show_status();
}

void App::restart_workers(BusyAction set_busy, std::optional<std::string> done_message) {
    if (set_busy) set_busy(true);
    const int my_gen = gen_;
    auto finish = [this, set_busy, done_message, my_gen]() {
        if (set_busy) {
            // Only the settings screen's busy control ties a restart to its screen.
            if (gen_ != my_gen) return;
            set_busy(false);
        }
        if (done_message) message_box::information(window(), "Готово", *done_message);
        show_status();
    };
    // While the local service is not proven, the old run ends and on_service_up starts anew.
    const bool can_watch = !supervisor_ || !supervisor_->url().empty();
    spawn([watcher = watcher_, copy = watch_settings(), relay = relay_, finish, can_watch]() {
        try {
            if (can_watch) {
                watcher->start(copy);
            } else {
                watcher->stop();
            }
        } catch (...) {
            // No thread for the run: the status screen still comes, without a watcher.
        }
        try {
            relay->post(finish);
        } catch (...) {
        }
    });
}

config::Settings App::watch_settings() const {
    // Every run uses the address this program fixed at start, the service it may have
    // started among them; the copy is never saved.
    config::Settings copy = cfg_;
    if (config::text_of(copy, "server_url").empty()) copy["server_url"] = current_url();
    return copy;
}

void App::proceed_after_auth() {
    if (config::has_source(cfg_)) {
        start_workers();
    } else {
        show_folder_step();
    }
}

void App::on_logout() {
    if (!message_box::question(window(), "Выход", LOGOUT_QUESTION, "Отмена", "Выйти")) return;
    const bool saved = change_and_save([](config::Settings& cfg) {
        cfg.erase("email");
        cfg.erase("password");
    });
    if (!saved) return;
    // The service is told too, on the background thread and at best: signing out never
    // waits for the network.
    spawn([watcher = watcher_, url = current_url(), token = std::exchange(session_token_, {})]() {
        try {
            watcher->stop();
        } catch (...) {
        }
        if (token.empty()) return;
        try {
            api::HttpClient client;
            api::logout(client, url, token);
        } catch (...) {
        }
    });
    show_welcome();
}

int run_app(int argc, char** argv) {
    QApplication application(argc, argv);
    // Ties the window to the menu entry "kalvido.desktop" (its icon and name on Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("kalvido"));
    install_qt_translations(&application);
    // The password lives in the system's credential store, which needs the application.
    config::set_credential_store(std::make_shared<config::SystemCredentialStore>());
    AppOptions options;
    // The one argument: the login start entry's (started by hand there is none).
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == autostart::ARGUMENT) options.start_in_tray = true;
    }
    // A second launch in the same session shows the first copy's window and ends here,
    // before anything of its own starts.
    SingleInstance session;
    if (!session.claim()) return session.hand_over() ? 0 : 1;
    App app(std::move(options));
    session.on_show_requested([&app]() { app.show_window(); });
    if (!app.starts_hidden()) app.window()->show();
    const int exit_code = application.exec();
    session.release();
    // No destructor runs past this point: watching ends, then the service we started.
    app.close_down();
    // The watcher thread and any service call may still be running: end here, without
    // destructors, rather than tear down what they use (files are never left half-written).
    folder_watch::exit_program(exit_code);
}

}  // namespace kalvido::app
