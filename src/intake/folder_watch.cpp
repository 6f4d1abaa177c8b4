// The watcher run: start-up, the polling loop with its stability table, one scan at a time.
#include "intake/folder_watch.h"
#include "intake/folder_watch_detail.h"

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

#include "common/atomic_file.h"
#include "common/paths.h"
#include "common/text.h"
#include "intake/name_order.h"
#include "intake/no_replace_rename.h"
#include "settings/platform_paths.h"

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
    const auto extension = common::ascii_lower(detail::extension(name));
    if (extension.empty()) return false;
    return std::any_of(SUFFIXES.begin(), SUFFIXES.end(),
                       [&](const char* suffix) { return extension == suffix; });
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

namespace detail {

std::string extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

bool name_before(const std::string& a, const std::string& b, config::Platform platform) {
    if (platform == config::Platform::Windows) {
        const auto lower_a = lower_unicode(a);
        const auto lower_b = lower_unicode(b);
        // UTF-8 byte order is code point order.
        if (lower_a != lower_b) return lower_a < lower_b;
    }
    return a < b;
}

std::string unparsed_piece(const nlohmann::json& result) {
    if (!result.is_object()) return {};
    const auto found = result.find("unparsed_blocks");
    if (found == result.end()) return {};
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
    if (count.empty()) return {};
    return "не разобрано минимум " + count + " - сверьте с листом";
}

std::string summary(const pipeline::ScanOutcome& outcome) {
    std::string text = "записано чеков " + std::to_string(outcome.saved_rows.size());
    if (outcome.skipped > 0) text += ", пропущено повторов " + std::to_string(outcome.skipped);
    const std::string unparsed = unparsed_piece(outcome.result);
    if (!unparsed.empty()) text += ", " + unparsed;
    return text;
}

std::string kind_and_text(const std::exception& error) {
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

fs::path scan_folder(const config::Settings& settings) {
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
        log_error("Не удалось прочитать папку " + common::path_to_utf8(folder) + ": " +
                  error.message());
        return {};
    }
    std::sort(found.begin(), found.end(), [platform](const auto& a, const auto& b) {
        return name_before(a.first, b.first, platform);
    });
    std::vector<fs::path> paths;
    paths.reserve(found.size());
    for (auto& entry : found) paths.push_back(std::move(entry.second));
    return paths;
}

bool _move_aside(const fs::path& file, const std::string& subfolder, bool quiet) {
    const auto name = common::path_to_utf8(file.filename());
    const auto fail = [&](const std::string& reason) {
        if (!quiet) {
            log_error("Не удалось убрать файл " + name + " в «" + subfolder + "»: " + reason);
        }
        return false;
    };
    const fs::path target_dir = file.parent_path() / common::path_from_utf8(subfolder);
    std::error_code error;
    if (!fs::is_directory(target_dir, error)) {
        // Only this one level; a vanished scan folder is not recreated.
        if (!fs::create_directory(target_dir, error) && error) {
            return fail(fs::filesystem_error("cannot create directory", target_dir, error).what());
        }
    }
    fs::path target = target_dir / file.filename();
    if (fs::exists(fs::symlink_status(target, error))) {
        const auto suffix = extension(name);
        const auto stem = name.substr(0, name.size() - suffix.size());
        const auto seconds = static_cast<long long>(std::time(nullptr));
        target = target_dir / common::path_from_utf8(stem + " " + std::to_string(seconds) + suffix);
    }
    if (const auto renamed = rename_no_replace(file, target)) {
        return fail(renamed.message() + " [" + common::path_to_utf8(file) + " -> " +
                    common::path_to_utf8(target) + "]");
    }
    return true;
}

Leftover finish_scan(const fs::path& file, const pipeline::ScanOutcome& outcome) {
    const auto name = common::path_to_utf8(file.filename());
    if (!outcome.unwritten.empty()) {
        log_error(name + ": не записано чеков " + std::to_string(outcome.unwritten.size()) + " — " +
                  outcome.blocked_by +
                  " недоступен; лист остаётся в папке, попробую ещё раз позже");
        return {Leftover::Kind::Rows, {}, outcome};
    }
    const char* subfolder = DONE_DIR_NAME;
    if (outcome.saved_rows.empty() && outcome.skipped == 0) {
        log_error("В файле " + name + " чеки не распознаны");
        subfolder = FAILED_DIR_NAME;
    } else if (outcome.saved_rows.empty()) {
        std::string line = name + ": лист повторный, все чеки уже были записаны раньше (" +
                           std::to_string(outcome.skipped) + ")";
        const std::string unparsed = unparsed_piece(outcome.result);
        if (!unparsed.empty()) line += ", " + unparsed;
        log_info(line);
    } else {
        log_info(name + ": " + summary(outcome));
    }
    if (_move_aside(file, subfolder)) return {};
    return {Leftover::Kind::Move, subfolder, {}};
}

Leftover _process_one(api::HttpClient& client, const config::Settings& settings,
                      pipeline::SessionState& state, const fs::path& file) {
    const auto name = common::path_to_utf8(file.filename());
    log_info("Новый файл в папке: " + name);
    std::string bytes;
    try {
        bytes = common::read_all(file);
    } catch (const std::exception& error) {
        log_error("Не удалось прочитать " + name + ": " + error.what());
        return {};
    }
    pipeline::ScanOutcome outcome;
    std::string failure;
    try {
        outcome = pipeline::process_and_store(client, settings, state, bytes, name);
    } catch (const api::AuthError& error) {
        log_error(std::string("Ошибка входа: ") + error.what() +
                  ". Проверьте почту и пароль в настройках.");
        // The account itself was refused: further uploads would only be refused again.
        return {Leftover::Kind::EndRun, {}, {}};
    } catch (const std::exception& error) {
        failure = kind_and_text(error);
    } catch (...) {
        failure = "UnknownError: неизвестная ошибка";
    }
    if (failure.empty()) return finish_scan(file, outcome);
    log_error("Не удалось обработать " + name + ": " + failure);
    if (_move_aside(file, FAILED_DIR_NAME)) return {};
    return {Leftover::Kind::Move, FAILED_DIR_NAME, {}};
}

}  // namespace detail

namespace {

using detail::Leftover;

// Size and modification time: a scan that changed in either is a new scan.
struct FileStamp {
    std::uintmax_t size = 0;
    fs::file_time_type modified;
    bool operator==(const FileStamp& other) const {
        return size == other.size && modified == other.modified;
    }
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    std::error_code error;
    FileStamp stamp;
    stamp.size = fs::file_size(path, error);
    if (error) return std::nullopt;
    stamp.modified = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return stamp;
}

// A scan this run has processed that still lies in the scan folder: only its move, or its
// rows not yet recorded, are tried again; it is never uploaded again while unchanged.
struct PendingScan {
    FileStamp stamp;
    Leftover leftover;
    int wait = 1;         // passes between two tries of the unwritten rows
    int passes_left = 1;  // passes until the next try
};

// Everything one run keeps between passes.
struct Run {
    const config::Settings& settings;
    const StopSignal& stop;
    fs::path folder;
    pipeline::SessionState state;
    api::HttpClient client;
    // path -> (size at the last pass that saw it, consecutive passes at that size)
    std::map<fs::path, std::pair<std::uintmax_t, int>> stable;
    std::map<fs::path, PendingScan> pending;
    bool account_refused = false;
};

// One more try for a scan already processed; false when the file changed and counts as new.
bool retry_pending(Run& run, const fs::path& path) {
    const auto entry = run.pending.find(path);
    if (entry == run.pending.end()) return false;
    PendingScan& scan = entry->second;
    const auto stamp = stamp_of(path);
    if (!stamp || !(*stamp == scan.stamp)) {
        run.pending.erase(entry);
        return false;
    }
    if (scan.leftover.kind == Leftover::Kind::Rows) {
        if (--scan.passes_left > 0) return true;
        pipeline::record_unwritten(scan.leftover.outcome);
        if (!scan.leftover.outcome.unwritten.empty()) {
            scan.wait = std::min(scan.wait * 2, detail::MAX_RETRY_PASSES);
            scan.passes_left = scan.wait;
            return true;
        }
        scan.leftover = detail::finish_scan(path, scan.leftover.outcome);
    } else if (detail::_move_aside(path, scan.leftover.subfolder, true)) {
        log_info("Файл " + common::path_to_utf8(path.filename()) + " убран в «" +
                 scan.leftover.subfolder + "»");
        scan.leftover = {};
    }
    if (scan.leftover.kind == Leftover::Kind::None) run.pending.erase(entry);
    return true;
}

void process_stable(Run& run, const fs::path& path) {
    const auto stamp = stamp_of(path);
    Leftover leftover = detail::_process_one(run.client, run.settings, run.state, path);
    if (leftover.kind == Leftover::Kind::EndRun) {
        run.account_refused = true;
    } else if (leftover.kind != Leftover::Kind::None && stamp) {
        run.pending[path] = PendingScan{*stamp, std::move(leftover)};
    }
}

// Drops the entries of paths that no longer exist.
template <typename Map>
void prune(Map& entries) {
    for (auto entry = entries.begin(); entry != entries.end();) {
        std::error_code error;
        if (fs::exists(entry->first, error)) {
            ++entry;
        } else {
            entry = entries.erase(entry);
        }
    }
}

// One pass over the folder: stability counting, processing and the tries of pending scans.
void folder_pass(Run& run) {
    for (const auto& path : detail::_candidates(run.folder)) {
        if (run.stop.load() || run.account_refused) break;
        if (retry_pending(run, path)) continue;
        std::error_code size_error;
        const std::uintmax_t size = fs::file_size(path, size_error);
        if (size_error) {
            run.stable.erase(path);
            continue;
        }
        const auto entry = run.stable.find(path);
        if (entry == run.stable.end() || entry->second.first != size) {
            run.stable[path] = {size, 1};
        } else if (entry->second.second < STABLE_CHECKS) {
            entry->second.second += 1;
        } else {
            run.stable.erase(entry);
            process_stable(run, path);
        }
    }
    prune(run.stable);
    prune(run.pending);
}

// Signs in; false when the run ends here (its status and lines already given).
bool start_session(Run& run) {
    try {
        sign_in(run.client, run.settings, run.state);
    } catch (const api::AuthError& failure) {
        common::set_status(common::WatchStatus::AuthError);
        log_error(std::string("Не удалось войти: ") + failure.what());
        log_error("Проверьте почту и пароль в настройках.");
        return false;
    } catch (const std::exception& failure) {
        common::set_status(common::WatchStatus::Offline);
        log_error("Сервис временно недоступен: " + detail::kind_and_text(failure));
        return false;
    }
    return true;
}

}  // namespace

namespace detail {

void _watch_loop(const config::Settings& settings, const StopSignal& stop,
                 const WatchOptions& options) {
    common::set_status(common::WatchStatus::Connecting);
    const fs::path folder = scan_folder(settings);
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        common::set_status(common::WatchStatus::ConfigError);
        log_error("Папка со сканами не найдена: " + common::path_to_utf8(folder));
        return;
    }

    // Its HTTP client is closed by its destructor whichever way the run ends.
    Run run{settings, stop, folder, {}, {}, {}, {}};
    run.state.server_url = config::text_of(settings, "server_url");
    if (run.state.server_url.empty()) run.state.server_url = api::default_server_url();
    run.client.set_timeouts(options.account_timeout_seconds, options.upload_timeout_seconds);
    if (!start_session(run)) return;

    common::set_status(common::WatchStatus::Online);
    log_info("Слежу за папкой: " + common::path_to_utf8(folder));
    log_info("Отсканируйте чеки в эту папку — строки появятся в таблице сами.");

    while (!stop.load()) {
        folder_pass(run);
        if (run.account_refused) {
            common::set_status(common::WatchStatus::AuthError);
            return;
        }
        pause_for(options);
    }
}

}  // namespace detail

void run_watch_thread(const config::Settings& settings, std::shared_ptr<const StopSignal> stop,
                      const WatchOptions& options) {
    // A failure escaping a thread would end the program, so even reporting one is guarded.
    try {
        try {
            detail::_watch_loop(settings, *stop, options);
        } catch (const std::exception& failure) {
            common::set_status(common::WatchStatus::Offline);
            log_error("Слежение за папкой остановлено из-за ошибки: " +
                      detail::kind_and_text(failure));
        } catch (...) {
            common::set_status(common::WatchStatus::Offline);
            log_error(
                "Слежение за папкой остановлено из-за ошибки: UnknownError: неизвестная ошибка");
        }
    } catch (...) {
    }
    try {
        if (stop->load()) common::set_status(common::WatchStatus::Stopped);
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
    : options_(options), stop_(std::make_shared<StopSignal>(false)) {}

FolderController::~FolderController() {
    shutdown();
}

bool FolderController::is_running() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_) return false;
    std::lock_guard<std::mutex> run_guard(thread_->mutex);
    return !thread_->finished;
}

void FolderController::stop(double timeout) {
    std::lock_guard<std::mutex> guard(lock_);
    stop_locked(timeout);
}

void FolderController::stop_locked(double timeout) {
    if (!thread_) return;
    {
        std::unique_lock<std::mutex> run_lock(thread_->mutex);
        // A run that ended by itself keeps its last status: its signal stays unset.
        if (!thread_->finished) {
            std::atomic_load(&stop_)->store(true);
            const auto wait = std::chrono::duration<double>(std::max(0.0, timeout));
            thread_->finished_changed.wait_for(run_lock, wait,
                                               [this] { return thread_->finished; });
        }
    }
    // Forgotten even when still alive: it finishes its file, sees its signal and ends.
    thread_.reset();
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
    std::atomic_store(&stop_, stop);
    thread_ = std::move(run);
    // A shutdown that came meanwhile may have signalled the previous run only.
    if (closing_.load()) stop->store(true);
}

void FolderController::shutdown() {
    // Never waits for the lock: a start or stop on another thread may hold it for up to
    // STOP_TIMEOUT_SECONDS, and the window must close at once.
    closing_.store(true);
    std::atomic_load(&stop_)->store(true);
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (guard.owns_lock()) thread_.reset();
}

}  // namespace kalvido::folder_watch
