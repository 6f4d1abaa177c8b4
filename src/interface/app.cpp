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
#include "interface/message_box.h"

namespace kalvido::app {
namespace {

// Trivially destructible, so a detached thread may still touch it while the process ends.
std::atomic<int> background_count{0};

// A thread that does not keep the program alive: detached, and the process ends without
// waiting for it. `body` must not throw.
void spawn(std::function<void()> body) {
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

// How long the code step looks for the letter of our own service: 50 times, 100 ms apart.
constexpr int LETTER_TRIES = 50;
constexpr int LETTER_POLL_MS = 100;

const char* const LOGOUT_QUESTION =
    "Выйти из аккаунта? Почта и пароль будут удалены с этого компьютера, для приёма чеков "
    "нужно будет войти снова.";

}  // namespace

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
    root_->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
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
    const std::string default_url = options_.default_server_url.empty()
                                        ? api::default_server_url()
                                        : options_.default_server_url;
    server_url_ = config::text_of(cfg_, "server_url");
    if (server_url_.empty()) server_url_ = default_url;
    // Before watching starts, so that its first sign-in finds the service up.
    local_service_ =
        LocalService::start_if_needed(server_url_, default_url, options_.local_service);
    watcher_ = std::make_shared<folder_watch::FolderController>(options_.watch);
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
    relay_->close();
    // A restart or stop thread may still hold the controller; the run is told to end either way.
    watcher_->shutdown();
    root_.reset();
    stop_local_service();
}

void App::stop_local_service() {
    if (local_service_) local_service_->stop();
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

void App::account_request(std::function<void(api::HttpClient& client)> call, BusyAction set_busy,
                          std::function<void(const std::string& text)> show_error,
                          std::function<void()> on_success) {
    const int my_gen = gen_;
    set_busy(true);
    if (local_service_) {
        // The service we started may still be coming up: the call waits for it, off this thread.
        call = [gate = local_service_->ready_gate(),
                call = std::move(call)](api::HttpClient& client) {
            gate->wait();
            call(client);
        };
    }
    detail::_run_async(
        std::move(call),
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
    const std::string url = server_url_;
    auto handle_login = [this, ctl, url](const std::string& email, const std::string& password) {
        account_request(
            // The token is not kept: watching signs in by itself.
            [url, email, password](api::HttpClient& client) {
                api::login(client, url, email, password);
            },
            [ctl](bool value) { ctl->set_busy(value); },
            [ctl](const std::string& text) { ctl->show_error(text); },
            [this, email, password]() {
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
    const std::string url = server_url_;
    auto busy = [ctl](gui::CodeStep step) {
        return [ctl, step](bool value) { ctl->set_busy(step, value); };
    };
    auto error = [ctl](const std::string& text) { ctl->show_error(text); };

    auto handle_send_code = [this, form, ctl, url, busy, error](const std::string& email) {
        const auto asked_at = std::chrono::system_clock::now();
        account_request(
            [form, url, email](api::HttpClient& client) {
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
    auto handle_confirm = [this, form, url, busy, error, from_settings](
                              const std::string& email, const std::string& code,
                              const std::string& password) {
        account_request(
            [form, url, email, code, password](api::HttpClient& client) {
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
    place(screen.frame);
}

void App::show_letter_when_saved(std::shared_ptr<gui::CodeFormController> ctl,
                                 const std::string& email,
                                 std::chrono::system_clock::time_point asked_at, int my_gen,
                                 int tries_left) {
    // Our own service keeps its letters in a folder the user never sees. It writes them
    // after its reply, so the letter of this request may still be on its way.
    if (!local_service_ || gen_ != my_gen) return;
    // Same machine, same clock: a letter named before the request is an earlier one.
    if (auto letter = local_service_->newest_letter(email, asked_at)) {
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
    place(gui::build_help_frame(container_, config::text_of(cfg_, "scan_folder"), back,
                                tables_folder_text()));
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
        on_save_folder, on_change_password, [this]() { on_logout(); }, [this]() { show_status(); });
    *ctl = screen.controller;
    place(screen.frame);
}

void App::show_status() {
    clear_container();
    const gui::StatusScreen screen = gui::build_status_frame(
        container_, [this]() { show_settings(); }, [this]() { show_help(); },
        [this]() { on_logout(); }, std::string(common::trim(config::text_of(cfg_, "scan_folder"))),
        tables_folder_text());
    place(screen.frame);
    poll_step(gen_, screen);
}

void App::poll_step(int my_gen, const gui::StatusScreen& screen) {
    if (gen_ != my_gen) return;
    for (const std::string& line : common::log_queue().drain()) {
        gui::append_log(screen.log_widget, line);
    }
    const std::vector<common::WatchStatus> statuses = common::status_queue().drain();
    if (!statuses.empty()) screen.set_status(common::status_text(statuses.back()));
    // The frame as timer context: a step never fires once the screen is destroyed.
    QTimer::singleShot(options_.poll_ms, screen.frame,
                       [this, my_gen, screen]() { poll_step(my_gen, screen); });
}

void App::start_workers() {
    if (local_service_ && !local_service_->ready_gate()->is_ready()) {
        // Its first sign-in must find the service we started up: watching starts once it
        // answers, and the status screen reads "connecting" meanwhile.
        spawn([gate = local_service_->ready_gate(), relay = relay_, this]() {
            gate->wait();
            try {
                relay->post([this]() {
                    // Unless the user signed out, or a restart started watching, meanwhile.
                    if (config::is_complete(cfg_) && !watcher_->is_running()) {
                        watcher_->start(watch_settings());
                    }
                });
            } catch (...) {
            }
        });
    } else {
        watcher_->start(watch_settings());
    }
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
    spawn([watcher = watcher_, copy = watch_settings(), relay = relay_, finish]() {
        try {
            watcher->start(copy);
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
    if (config::text_of(copy, "server_url").empty()) copy["server_url"] = server_url_;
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
    spawn([watcher = watcher_]() {
        try {
            watcher->stop();
        } catch (...) {
        }
    });
    show_welcome();
}

int run_app(int argc, char** argv) {
    QApplication application(argc, argv);
    // Ties the window to the menu entry "kalvido.desktop" (its icon and name on Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("kalvido"));
    // The password lives in the system's credential store, which needs the application.
    config::set_credential_store(std::make_shared<config::SystemCredentialStore>());
    App app;
    app.window()->show();
    const int exit_code = application.exec();
    // No destructor runs past this point: the service we started is stopped here.
    app.stop_local_service();
    // The watcher thread and any service call may still be running: end here, without
    // destructors, rather than tear down what they use (files are never left half-written).
    folder_watch::exit_program(exit_code);
}

}  // namespace kalvido::app
