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
#include "common/channels.h"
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

void notify(common::Notice::Kind kind, std::string subject, std::string detail = {}) {
    common::notice_queue().put({kind, std::move(subject), std::move(detail)});
}

// The extension keeps its dot and is lower-cased before matching SUFFIXES, so the case of the name
// never matters; a name without an extension is refused.
bool accepted_suffix(const std::string& name) {
    const auto extension = common::ascii_lower(detail::extension(name));
    if (extension.empty()) return false;
    return std::any_of(SUFFIXES.begin(), SUFFIXES.end(),
                       [&](const char* suffix) { return extension == suffix; });
}

// A key that is missing or holds a non-string, such as a number, counts as absent.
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

}  // namespace

namespace detail {

// Returns the text from the last dot, dot included: "a.b.PDF" gives ".PDF", while ".profile", "a."
// and "a" give empty text.
std::string extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

// On Windows, names are ordered by lower_unicode first; names equal there, and every name
// elsewhere, fall back to byte order, so the order stays strict and repeatable.
bool name_before(const std::string& a, const std::string& b, config::Platform platform) {
    if (platform == config::Platform::Windows) {
        const auto lower_a = lower_unicode(a);
        const auto lower_b = lower_unicode(b);
        // UTF-8 byte order is code point order.
        if (lower_a != lower_b) return lower_a < lower_b;
    }
    return a < b;
}

// Turns "unparsed_blocks" of any JSON type into count text for a message; absence, 0, 0.0, false,
// null and an empty string give empty text, a string is used as it stands, and arrays or objects
// are dumped.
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
            // A whole float such as 3.0 prints as "3"; 2.5 keeps its JSON form.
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

// Saved rows are always counted; repeats and the unparsed note appear only when there are any.
std::string summary(const pipeline::ScanOutcome& outcome) {
    std::string text = "записано чеков " + std::to_string(outcome.saved_rows.size());
    if (outcome.skipped > 0) text += ", пропущено повторов " + std::to_string(outcome.skipped);
    const std::string unparsed = unparsed_piece(outcome.result);
    if (!unparsed.empty()) text += ", " + unparsed;
    return text;
}

// Checks run from the most specific class down, so MissingAccount, itself a common::Error, is
// tested before common::Error and reported as SettingsError; anything unmatched is plain
// Exception.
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

// Only text starting with "~" is handed to expand_home, and only then is the home folder looked
// up; "~user" still comes back as it stands.
fs::path scan_folder(const config::Settings& settings) {
    const auto text = config::text_of(settings, "scan_folder");
    if (text.empty() || text[0] != '~') return common::path_from_utf8(text);
    return common::expand_home(text, config::platform::home_dir());
}

// Throws MissingAccount before the service is contacted when the e-mail or password is absent;
// otherwise the token from login replaces state.token.
void sign_in(api::HttpClient& client, const config::Settings& settings,
             pipeline::SessionState& state) {
    const auto email = account_value(settings, "email");
    const auto password = account_value(settings, "password");
    if (!email || !password) {
        throw MissingAccount("в настройках нет почты или пароля");
    }
    state.token = api::login(client, state.server_url, *email, *password);
}

// A caller-supplied pause replaces the real sleep; poll_seconds may be fractional.
void pause_for(const WatchOptions& options) {
    if (options.pause) {
        options.pause(options.poll_seconds);
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.poll_seconds));
    }
}

// Keeps regular files with an accepted extension, sorted by name_before; an error opening or
// stepping through the folder is logged and yields no files at all, dropping those already found.
std::vector<fs::path> _candidates(const fs::path& folder, config::Platform platform) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    const fs::directory_iterator end;
    while (!error && entries != end) {
        const fs::path path = entries->path();
        const auto name = common::path_to_utf8(path.filename());
        // An error while testing the file type counts as not a regular file.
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

// Moves the file into `subfolder` beside it, returning true once the file has left the scan
// folder; `quiet` silences its log lines.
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
    // A folder that exists, or that create_directory reports as already there (false with no
    // error), lets the move go on.
    if (!fs::is_directory(target_dir, error)) {
        // Only this one level; a vanished scan folder is not recreated.
        if (!fs::create_directory(target_dir, error) && error) {
            return fail(fs::filesystem_error("cannot create directory", target_dir, error).what());
        }
    }
    fs::path target = target_dir / file.filename();
    // symlink_status makes a dangling link count as taken too; on a clash "scan.pdf" becomes "scan
    // <seconds since the epoch>.pdf".
    if (fs::exists(fs::symlink_status(target, error))) {
        const auto suffix = extension(name);
        const auto stem = name.substr(0, name.size() - suffix.size());
        const auto seconds = static_cast<long long>(std::time(nullptr));
        target = target_dir / common::path_from_utf8(stem + " " + std::to_string(seconds) + suffix);
    }
    // A non-empty error code means the rename failed.
    if (const auto renamed = rename_no_replace(file, target)) {
        // A missing-file error counts as done only when the source is really gone, since the same
        // error can come from the target side.
        if (renamed == std::errc::no_such_file_or_directory && !fs::exists(file, error) && !error) {
            // Moved by the user, or by another copy of the program that read it too.
            if (!quiet) log_info("Файл " + name + " уже убран из папки");
            return true;
        }
        return fail(renamed.message() + " [" + common::path_to_utf8(file) + " -> " +
                    common::path_to_utf8(target) + "]");
    }
    return true;
}

// The name of the blocking table is the notice's subject.
void tell_table_busy(const pipeline::ScanOutcome& outcome) {
    notify(common::Notice::Kind::TableBusy, outcome.blocked_by);
}

// Decides the scan's fate from its outcome: rows not yet written keep the file in place as a Rows
// leftover for a later retry; otherwise it goes to FAILED_DIR_NAME when nothing was saved or
// skipped, else to DONE_DIR_NAME, and the journal slot is dropped once the move succeeds.
Leftover finish_scan(const fs::path& file, const pipeline::ScanOutcome& outcome,
                     const JournalSlot& slot) {
    const auto name = common::path_to_utf8(file.filename());
    if (!outcome.unwritten.empty()) {
        log_error(name + ": не записано чеков " + std::to_string(outcome.unwritten.size()) + " — " +
                  outcome.blocked_by +
                  " недоступен; лист остаётся в папке, попробую ещё раз позже");
        tell_table_busy(outcome);
        return {Leftover::Kind::Rows, {}, outcome, slot, {}, false};
    }
    if (!outcome.saved_rows.empty()) notify(common::Notice::Kind::TablesWritten, {});
    const char* subfolder = DONE_DIR_NAME;
    if (outcome.saved_rows.empty() && outcome.skipped == 0) {
        log_error("В файле " + name + " чеки не распознаны");
        notify(common::Notice::Kind::ScanFailed, name, "чеки не распознаны");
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
    if (_move_aside(file, subfolder)) {
        slot.drop();
        return {Leftover::Kind::None, {}, {}, {}, {}, false};
    }
    // A failed move keeps the outcome and its target in the journal, so a later resume only
    // repeats the move.
    slot.keep(outcome, subfolder);
    return {Leftover::Kind::Move, subfolder, {}, slot, {}, false};
}

namespace {

// A scan whose reply the journal holds: its rows and its move are finished from there.
Leftover resume(const fs::path& file, JournalEntry entry, const JournalSlot& slot) {
    const auto name = common::path_to_utf8(file.filename());
    log_info(name + ": ответ сервиса на этот лист уже получен, дописываю без повторной отправки");
    // With move_to set, only the move remains; otherwise the stored outcome goes through
    // record_unwritten with the slot's progress and then finish_scan, as a fresh reply would.
    if (!entry.move_to.empty()) {
        if (_move_aside(file, entry.move_to)) {
            slot.drop();
            return {};
        }
        return {Leftover::Kind::Move, entry.move_to, {}, slot, {}, false};
    }
    pipeline::record_unwritten(entry.outcome, slot.progress());
    return finish_scan(file, entry.outcome, slot);
}

}  // namespace

// Carries one scan from reading to its fate; the returned Leftover's last field is set for a
// finished reply, an account refusal and a failure moved aside, and left false when the file is
// unreadable, resumed, abandoned or told to wait.
Leftover _process_one(api::HttpClient& client, const config::Settings& settings,
                      pipeline::SessionState& state, const fs::path& file, ScanJournal* journal,
                      bool announce, const std::atomic<bool>* abandon) {
    const auto name = common::path_to_utf8(file.filename());
    if (announce) log_info("Новый файл в папке: " + name);
    std::string bytes;
    try {
        bytes = common::read_all(file);
    } catch (const std::exception& error) {
        log_error("Не удалось прочитать " + name + ": " + error.what());
        // An unreadable file is only logged and stays in the folder.
        return {};
    }
    JournalSlot slot;
    if (journal) {
        // A scan that identify() cannot name gets no slot and is processed without the journal;
        // one the journal already holds is finished from there without a new upload.
        if (const auto scan = identify(file, bytes)) {
            slot = {journal, *scan};
            if (auto entry = journal->find(*scan)) return resume(file, std::move(*entry), slot);
        }
    }
    pipeline::ScanOutcome outcome;
    std::string failure;
    try {
        outcome =
            pipeline::process_and_store(client, settings, state, bytes, name, slot.progress());
    } catch (const api::AuthError& error) {
        log_error(std::string("Ошибка входа: ") + error.what() +
                  ". Проверьте почту и пароль в настройках.");
        // The account itself was refused: further uploads would only be refused again.
        return {Leftover::Kind::EndRun, {}, {}, {}, {}, true};
    } catch (const std::exception& error) {
        // Checked before the verdict, so a failure during shutdown() never moves the scan aside.
        if (abandon && abandon->load()) {
            // Abandoned, not failed: the next start reads it again.
            log_info("Программа закрывается: " + name + " остаётся в папке");
            return {};
        }
        switch (verdict_of(error)) {
            case Verdict::Wait:
                // Not the scan's fault: it stays where it is, to be sent again.
                return {Leftover::Kind::Wait, {}, {}, {}, std::current_exception(), false};
            // Reject gets its own readable text; Other gets the class name and what().
            case Verdict::Reject:
                common::log().debug("{} refused: {}", name, error.what());
                failure = rejection_text(error);
                break;
            case Verdict::Other:
                failure = kind_and_text(error);
                break;
        }
    } catch (...) {
        // Exceptions not derived from std::exception also move the scan aside.
        failure = "UnknownError: неизвестная ошибка";
    }
    if (failure.empty()) {
        Leftover finished = finish_scan(file, outcome, slot);
        finished.answered = true;
        return finished;
    }
    log_error("Не удалось обработать " + name + ": " + failure);
    notify(common::Notice::Kind::ScanFailed, name, failure);
    // The failed-scan move carries no journal slot; a move that fails is returned as a Move
    // leftover.
    if (_move_aside(file, FAILED_DIR_NAME)) return {Leftover::Kind::None, {}, {}, {}, {}, true};
    return {Leftover::Kind::Move, FAILED_DIR_NAME, {}, {}, {}, true};
}

}  // namespace detail

// Errors end the run with Offline status; Stopped is set only when the stop signal was raised, so
// a run that ended by itself otherwise keeps the status it last set.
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
    // Guards `finished`, which the run's thread sets once and finished_changed announces.
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
};

namespace {
// Trivially destructible, so a thread may still touch it while the process ends.
std::atomic<int> live_run_count{0};
}  // namespace

// Counts watcher threads started and not yet at their end, including those a controller has
// forgotten.
int live_runs() {
    return live_run_count.load();
}

void exit_program(int exit_code) {
    // A receipt half-way between the workbook and the registry would be written again at
    // the next start; let it finish (a table file's I/O, not a network wait) first.
    pipeline::hold_recording_for_exit(std::chrono::seconds(10));
    // _Exit skips destructors and atexit handlers, so stdio buffers are flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

// stop_ is never null, so shutdown() can always load and raise it.
FolderController::FolderController(WatchOptions options)
    : options_(options), stop_(std::make_shared<StopSignal>(false)) {}

FolderController::~FolderController() {
    shutdown();
}

// Takes lock_ before the run's mutex, the same order stop_locked uses.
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

// The caller holds lock_. Raises the run's signal and waits up to `timeout` seconds, a negative
// value meaning no wait; the predicate catches an end announced before the wait began.
void FolderController::stop_locked(double timeout) {
    if (!thread_) return;
    {
        std::unique_lock<std::mutex> run_lock(thread_->mutex);
        // A run that ended by itself keeps its last status: its signal stays unset.
        if (!thread_->finished) {
            // atomic_load, because shutdown() reads stop_ without taking lock_.
            std::atomic_load(&stop_)->store(true);
            const auto wait = std::chrono::duration<double>(std::max(0.0, timeout));
            thread_->finished_changed.wait_for(run_lock, wait,
                                               [this] { return thread_->finished; });
        }
    }
    // Forgotten even when still alive: it finishes its file, sees its signal and ends.
    thread_.reset();
}

// Any earlier run is stopped first; when closing, or with no scan folder set, nothing is left
// running.
void FolderController::start(const config::Settings& settings) {
    std::lock_guard<std::mutex> guard(lock_);
    stop_locked(STOP_TIMEOUT_SECONDS);
    if (closing_.load() || !config::is_filled(settings, "scan_folder")) return;

    auto stop = std::make_shared<StopSignal>(false);
    auto run = std::make_shared<Run>();
    // The run's own copy: later edits of the record never reach it.
    config::Settings copy = settings;
    WatchOptions options = options_;
    options.abandon = abandon_;
    // Counted before the thread exists, so live_runs() never misses a run that is starting; undone
    // below if the thread cannot be created.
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
    // Published only once the thread runs, so a failed start leaves the previous stop_ in place.
    std::atomic_store(&stop_, stop);
    thread_ = std::move(run);
    // A shutdown that came meanwhile may have signalled the previous run only.
    if (closing_.load()) stop->store(true);
}

void FolderController::shutdown() {
    // Never waits for the lock: a start or stop on another thread may hold it for up to
    // STOP_TIMEOUT_SECONDS, and the window must close at once.
    closing_.store(true);
    // Raises abandon_ so that a scan failing mid-upload stays in the folder instead of being moved
    // aside.
    abandon_->store(true);
    std::atomic_load(&stop_)->store(true);
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    // If the lock is busy, the run stays referenced; its signals are already raised.
    if (guard.owns_lock()) thread_.reset();
}

}  // namespace kalvido::folder_watch
