// The watcher run: start-up, the polling loop with its stability table, one scan at a time.
#include "intake/folder_watch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <QString>

#include "intake/no_replace_rename.h"
#include "common/atomic_file.h"
#include "settings/platform_paths.h"
#include "common/paths.h"
#include "common/text.h"

namespace kalvido::folder_watch {
namespace {

namespace fs = std::filesystem;



void log_info(const std::string& message) {
    common::log().info(message);
}

void log_error(const std::string& message) {
    common::log().error(message);
}


bool accepted_suffix(const std::string& name) {
    const auto extension = common::ascii_lower(_extension(name));
    if (extension.empty()) return false;
    return std::any_of(SUFFIXES.begin(), SUFFIXES.end(),
                       [&](const char* suffix) { return extension == suffix; });
}

// Full Unicode lower-casing, as Windows orders names without regard to case.
std::string lower_unicode(const std::string& text) {
    const QByteArray lowered =
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toUtf8();
    return std::string(lowered.constData(), static_cast<size_t>(lowered.size()));
}

std::optional<std::string> account_value(const config::Settings& settings, const char* key) {
    const auto found = settings.find(key);
    if (found == settings.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Why a session could not start although the service was never asked.
class MissingAccount : public common::Error {
public:
    using common::Error::Error;
};

void sign_in(api::HttpClient& client, const config::Settings& settings,
             pipeline::SessionState& state) {
    const auto email = account_value(settings, "email");
    const auto password = account_value(settings, "password");
    if (!email || !password) {
        throw MissingAccount("в настройках нет почты или пароля");
    }
    state.token = api::login(client, state.server_url, *email, *password);
}

void pause_for(const WatchOptions& options) {
    if (options.pause) {
        options.pause(options.poll_seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.poll_seconds));
    }
}

}  // namespace

std::string _extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

bool _name_before(const std::string& a, const std::string& b, config::Platform platform) {
    if (platform == config::Platform::Windows) {
        const auto lower_a = lower_unicode(a);
        const auto lower_b = lower_unicode(b);
        // UTF-8 byte order is code point order.
        if (lower_a != lower_b) return lower_a < lower_b;
    }
    return a < b;
}

std::string _summary(const pipeline::ScanOutcome& outcome) {
    std::string text = "записано чеков " + std::to_string(outcome.saved_rows.size());
    if (outcome.skipped > 0) text += ", пропущено повторов " + std::to_string(outcome.skipped);
    const auto& result = outcome.result;
    if (result.is_object()) {
        const auto found = result.find("unparsed_blocks");
        if (found != result.end()) {
            std::string count;
            if (found->is_number_integer() || found->is_number_unsigned()) {
                if (*found != 0) count = found->dump();
            } else if (found->is_number_float()) {
                const double value = found->get<double>();
                if (value != 0) {
                    count = value == static_cast<double>(static_cast<long long>(value))
                                ? std::to_string(static_cast<long long>(value))
                                : found->dump();
                }
            } else if (found->is_string()) {
                count = found->get<std::string>();
            } else if (found->is_boolean()) {
                if (found->get<bool>()) count = "1";
            } else if (!found->is_null()) {
                count = found->dump();
            }
            if (!count.empty()) {
                text += ", не разобрано минимум " + count + " - сверьте с листом";
            }
        }
    }
    return text;
}

std::string _kind_and_text(const std::exception& error) {
    const char* kind = "Exception";
    if (dynamic_cast<const api::AuthError*>(&error)) {
        kind = "AuthError";
    } else if (dynamic_cast<const api::RegisterError*>(&error)) {
        kind = "RegisterError";
    } else if (dynamic_cast<const api::ServiceFailure*>(&error)) {
        kind = "ServiceFailure";
    } else if (dynamic_cast<const MissingAccount*>(&error)) {
        kind = "SettingsError";
    } else if (dynamic_cast<const common::Error*>(&error)) {
        kind = "Error";
    } else if (dynamic_cast<const fs::filesystem_error*>(&error) ||
               dynamic_cast<const std::system_error*>(&error)) {
        kind = "OSError";
    } else if (dynamic_cast<const nlohmann::json::exception*>(&error)) {
        kind = "JSONError";
    } else if (dynamic_cast<const std::bad_alloc*>(&error)) {
        kind = "MemoryError";
    }
    return std::string(kind) + ": " + error.what();
}


fs::path _scan_folder(const config::Settings& settings) {
    const auto text = config::text_of(settings, "scan_folder");
    if (text.empty() || text[0] != '~') return common::path_from_utf8(text);
    return common::expand_home(text, config::platform::home_dir());
}

std::vector<fs::path> _candidates(const fs::path& folder, config::Platform platform) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    const fs::directory_iterator end;
    while (!error && entries != end) {
        const fs::path path = entries->path();
        const auto name = common::path_to_utf8(path.filename());
        std::error_code ignored;
        // Follows symbolic links: a link to a scan is a scan, a link to a folder is not.
        if (accepted_suffix(name) && fs::is_regular_file(path, ignored)) {
            found.emplace_back(name, path);
        }
        entries.increment(error);
    }
    if (error) {
        log_error("Не удалось прочитать папку " + common::path_to_utf8(folder) + ": " + error.message());
        return {};
    }
    std::sort(found.begin(), found.end(), [platform](const auto& a, const auto& b) {
        return _name_before(a.first, b.first, platform);
    });
    std::vector<fs::path> paths;
    paths.reserve(found.size());
    for (auto& entry : found) paths.push_back(std::move(entry.second));
    return paths;
}

void _move_aside(const fs::path& file, const std::string& subfolder) {
    const auto name = common::path_to_utf8(file.filename());
    const auto fail = [&](const std::string& reason) {
        log_error("Не удалось убрать файл " + name + " в «" + subfolder + "»: " + reason);
    };
    const fs::path target_dir = file.parent_path() / common::path_from_utf8(subfolder);
    std::error_code error;
    if (!fs::is_directory(target_dir, error)) {
        // Only this one level; a vanished scan folder is not recreated.
        if (!fs::create_directory(target_dir, error) && error) {
            fail(fs::filesystem_error("cannot create directory", target_dir, error).what());
            return;
        }
    }
    fs::path target = target_dir / file.filename();
    if (fs::exists(fs::symlink_status(target, error))) {
        const auto extension = _extension(name);
        const auto stem = name.substr(0, name.size() - extension.size());
        const auto seconds = static_cast<long long>(std::time(nullptr));
        target = target_dir / common::path_from_utf8(stem + " " + std::to_string(seconds) + extension);
    }
    if (const auto renamed = rename_no_replace(file, target)) {
        fail(renamed.message() + " [" + common::path_to_utf8(file) + " -> " + common::path_to_utf8(target) + "]");
    }
}

void _process_one(api::HttpClient& client, const config::Settings& settings,
                  pipeline::SessionState& state, const fs::path& file) {
    const auto name = common::path_to_utf8(file.filename());
    log_info("Новый файл в папке: " + name);
    std::string bytes;
    try {
        bytes = common::read_all(file);
    } catch (const std::exception& error) {
        log_error("Не удалось прочитать " + name + ": " + error.what());
        return;
    }
    pipeline::ScanOutcome outcome;
    try {
        outcome = pipeline::process_and_store(client, settings, state, bytes, name);
    } catch (const api::AuthError& error) {
        log_error(std::string("Ошибка входа: ") + error.what() +
                  ". Проверьте почту и пароль в настройках.");
        return;
    } catch (const std::exception& error) {
        log_error("Не удалось обработать " + name + ": " + _kind_and_text(error));
        _move_aside(file, FAILED_DIR_NAME);
        return;
    } catch (...) {
        log_error("Не удалось обработать " + name + ": UnknownError: неизвестная ошибка");
        _move_aside(file, FAILED_DIR_NAME);
        return;
    }
    if (outcome.saved_rows.empty() && outcome.skipped == 0) {
        log_error("В файле " + name + " чеки не распознаны");
        _move_aside(file, FAILED_DIR_NAME);
    } else if (outcome.saved_rows.empty()) {
        log_info(name + ": лист повторный, все чеки уже были записаны раньше (" +
                 std::to_string(outcome.skipped) + ")");
        _move_aside(file, DONE_DIR_NAME);
    } else {
        log_info(name + ": " + _summary(outcome));
        _move_aside(file, DONE_DIR_NAME);
    }
}

void _watch_loop(const config::Settings& settings, const StopSignal& stop,
                 const WatchOptions& options) {
    common::set_status("connecting");
    const fs::path folder = _scan_folder(settings);
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        common::set_status("config_error");
        log_error("Папка со сканами не найдена: " + common::path_to_utf8(folder));
        return;
    }

    pipeline::SessionState state;
    state.server_url = config::text_of(settings, "server_url");
    if (state.server_url.empty()) state.server_url = api::default_server_url();

    // Closed by its destructor whichever way the run ends.
    api::HttpClient client;
    client.set_timeouts(options.account_timeout_seconds, options.upload_timeout_seconds);
    try {
        sign_in(client, settings, state);
    } catch (const api::AuthError& failure) {
        common::set_status("auth_error");
        log_error(std::string("Не удалось войти: ") + failure.what());
        log_error("Проверьте почту и пароль в настройках.");
        return;
    } catch (const std::exception& failure) {
        common::set_status("offline");
        log_error("Сервис временно недоступен: " + _kind_and_text(failure));
        return;
    }

    common::set_status("online");
    log_info("Слежу за папкой: " + common::path_to_utf8(folder));
    log_info("Отсканируйте чеки в эту папку — строки появятся в таблице сами.");

    // path -> (size at the last pass that saw it, consecutive passes at that size)
    std::map<fs::path, std::pair<std::uintmax_t, int>> stable;
    while (!stop.load()) {
        for (const auto& path : _candidates(folder)) {
            if (stop.load()) break;
            std::error_code size_error;
            const std::uintmax_t size = fs::file_size(path, size_error);
            if (size_error) {
                stable.erase(path);
                continue;
            }
            const auto entry = stable.find(path);
            if (entry == stable.end() || entry->second.first != size) {
                stable[path] = {size, 1};
            } else if (entry->second.second < STABLE_CHECKS) {
                entry->second.second += 1;
            } else {
                stable.erase(entry);
                _process_one(client, settings, state, path);
            }
        }
        for (auto entry = stable.begin(); entry != stable.end();) {
            std::error_code exists_error;
            if (fs::exists(entry->first, exists_error)) {
                ++entry;
            } else {
                entry = stable.erase(entry);
            }
        }
        pause_for(options);
    }
}

void run_watch_thread(const config::Settings& settings, std::shared_ptr<const StopSignal> stop,
                      const WatchOptions& options) {
    // A failure escaping a thread would end the program, so even reporting one is guarded.
    try {
        try {
            _watch_loop(settings, *stop, options);
        } catch (const std::exception& failure) {
            common::set_status("offline");
            log_error("Слежение за папкой остановлено из-за ошибки: " + _kind_and_text(failure));
        } catch (...) {
            common::set_status("offline");
            log_error(
                "Слежение за папкой остановлено из-за ошибки: UnknownError: неизвестная ошибка");
        }
    } catch (...) {
    }
    try {
        if (stop->load()) common::set_status("stopped");
    } catch (...) {
    }
}

// Shared between a controller and its run's thread, so that either may outlive the other.
struct FolderController::Run {
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
};

namespace {
// Trivially destructible, so a thread may still touch it while the process ends.
std::atomic<int> live_run_count{0};
}  // namespace

int live_runs() {
    return live_run_count.load();
}

void exit_program(int exit_code) {
    // A receipt half-way between the workbook and the registry would be written again at
    // the next start; let it finish (a table file's I/O, not a network wait) first.
    pipeline::hold_recording_for_exit(std::chrono::seconds(10));
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

FolderController::FolderController(WatchOptions options)
    : options_(options), _stop(std::make_shared<StopSignal>(false)) {}

FolderController::~FolderController() {
    shutdown();
}

bool FolderController::is_running() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!_thread) return false;
    std::lock_guard<std::mutex> run_guard(_thread->mutex);
    return !_thread->finished;
}

void FolderController::stop(double timeout) {
    std::lock_guard<std::mutex> guard(lock_);
    stop_locked(timeout);
}

void FolderController::stop_locked(double timeout) {
    if (!_thread) return;
    {
        std::unique_lock<std::mutex> run_lock(_thread->mutex);
        // A run that ended by itself keeps its last status: its signal stays unset.
        if (!_thread->finished) {
            std::atomic_load(&_stop)->store(true);
            const auto wait = std::chrono::duration<double>(std::max(0.0, timeout));
            _thread->finished_changed.wait_for(run_lock, wait,
                                               [this] { return _thread->finished; });
        }
    }
    // Forgotten even when still alive: it finishes its file, sees its signal and ends.
    _thread.reset();
}

void FolderController::start(const config::Settings& settings) {
    std::lock_guard<std::mutex> guard(lock_);
    stop_locked(STOP_TIMEOUT_SECONDS);
    if (closing_.load() || !config::is_filled(settings, "scan_folder")) return;

    auto stop = std::make_shared<StopSignal>(false);
    auto run = std::make_shared<Run>();
    // The run's own copy: later edits of the record never reach it.
    config::Settings copy = settings;
    const WatchOptions options = options_;
    live_run_count.fetch_add(1);
    try {
        std::thread thread([copy = std::move(copy), stop, run, options]() mutable {
            run_watch_thread(copy, stop, options);
            copy = config::Settings();  // release the password copy before reporting the end
            // Counted out first, so that a finished stop() also means live_runs() is down.
            live_run_count.fetch_sub(1);
            {
                std::lock_guard<std::mutex> run_guard(run->mutex);
                run->finished = true;
            }
            run->finished_changed.notify_all();
        });
        // The watcher never keeps the program alive; its end is reported through `run`.
        thread.detach();
    } catch (...) {
        live_run_count.fetch_sub(1);
        throw;
    }
    std::atomic_store(&_stop, stop);
    _thread = std::move(run);
    // A shutdown that came meanwhile may have signalled the previous run only.
    if (closing_.load()) stop->store(true);
}

void FolderController::shutdown() {
    // Never waits for the lock: a start or stop on another thread may hold it for up to
    // STOP_TIMEOUT_SECONDS, and the window must close at once.
    closing_.store(true);
    std::atomic_load(&_stop)->store(true);
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (guard.owns_lock()) _thread.reset();
}

}  // namespace kalvido::folder_watch
