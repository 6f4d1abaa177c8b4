// One watcher run: sign-in (tried again while the service is away), then folder passes
// with the stability table, the scans waiting for their rows or their move, and the
// service's outages.
#include "intake/folder_watch.h"
#include "intake/folder_watch_detail.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "common/atomic_file.h"
#include "common/channels.h"
#include "common/paths.h"

namespace kalvido::folder_watch {
namespace {

namespace fs = std::filesystem;
using detail::Leftover;

// The longest wait for the service's answer to the run's sign-out.
constexpr double SIGN_OUT_SECONDS = 5.0;

void log_info(const std::string& message) {
    common::log().info(message);
}

void log_error(const std::string& message) {
    common::log().error(message);
}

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
    Run(const config::Settings& settings, const StopSignal& stop, fs::path folder,
        const WatchOptions& options)
        : settings(settings),
          stop(stop),
          folder(std::move(folder)),
          options(options),
          outage(options.poll_seconds, options.longest_retry_seconds) {}

    const config::Settings& settings;
    const StopSignal& stop;
    fs::path folder;
    const WatchOptions& options;
    pipeline::SessionState state;
    api::HttpClient client;
    ScanJournal journal;
    detail::ServiceOutage outage;
    // path -> (size and time at the last pass that saw it, consecutive passes that saw them)
    std::map<fs::path, std::pair<FileStamp, int>> stable;
    std::map<fs::path, PendingScan> pending;
    // Scans whose "Новый файл в папке" line was given; not repeated while they wait.
    std::set<fs::path> announced;
    bool account_refused = false;
};

void account_refused(Run& run, const api::AuthError& failure) {
    log_error(std::string("Не удалось войти: ") + failure.what());
    log_error("Проверьте почту и пароль в настройках.");
    run.account_refused = true;
}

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
    Leftover& leftover = scan.leftover;
    if (leftover.kind == Leftover::Kind::Rows) {
        if (--scan.passes_left > 0) return true;
        pipeline::record_unwritten(leftover.outcome, leftover.slot.progress());
        if (!leftover.outcome.unwritten.empty()) {
            detail::tell_table_busy(leftover.outcome);
            scan.wait = std::min(scan.wait * 2, detail::MAX_RETRY_PASSES);
            scan.passes_left = scan.wait;
            return true;
        }
        leftover = detail::finish_scan(path, leftover.outcome, leftover.slot);
    } else if (detail::_move_aside(path, leftover.subfolder, true)) {
        log_info("Файл " + common::path_to_utf8(path.filename()) + " убран в «" +
                 leftover.subfolder + "»");
        leftover.slot.drop();
        leftover = {};
    }
    if (leftover.kind == Leftover::Kind::None) {
        run.pending.erase(entry);
        run.announced.erase(path);
    }
    return true;
}

void process_stable(Run& run, const fs::path& path, const FileStamp& stamp) {
    const bool announce = run.announced.insert(path).second;
    Leftover leftover = detail::_process_one(run.client, run.settings, run.state, path,
                                             &run.journal, announce, run.options.abandon.get());
    if (leftover.answered) run.outage.succeeded();
    switch (leftover.kind) {
        case Leftover::Kind::EndRun:
            run.account_refused = true;
            break;
        case Leftover::Kind::Wait:
            try {
                std::rethrow_exception(leftover.failure);
            } catch (const std::exception& failure) {
                run.outage.failed(failure);
            }
            // Still whole: sent as soon as the service is back, unless it changes meanwhile.
            run.stable[path] = {stamp, STABLE_CHECKS};
            break;
        case Leftover::Kind::None:
            run.announced.erase(path);
            break;
        default:
            run.pending[path] = PendingScan{stamp, std::move(leftover)};
            break;
    }
}

const fs::path& path_of(const fs::path& entry) {
    return entry;
}
template <typename Value>
const fs::path& path_of(const std::pair<const fs::path, Value>& entry) {
    return entry.first;
}

// Drops the entries of paths that no longer exist.
template <typename Entries>
void prune(Entries& entries) {
    for (auto entry = entries.begin(); entry != entries.end();) {
        std::error_code error;
        if (fs::exists(path_of(*entry), error)) {
            ++entry;
        } else {
            entry = entries.erase(entry);
        }
    }
}

// A scan is whole when it is not empty, its size and time held for the stability window
// and nobody is still writing it.
void count_or_process(Run& run, const fs::path& path) {
    const auto stamp = stamp_of(path);
    // A file just created is empty for a moment: never a scan, never counted.
    if (!stamp || stamp->size == 0) {
        run.stable.erase(path);
        return;
    }
    const auto entry = run.stable.find(path);
    if (entry == run.stable.end() || !(entry->second.first == *stamp)) {
        run.stable[path] = {*stamp, 1};
    } else if (entry->second.second < STABLE_CHECKS) {
        entry->second.second += 1;
    } else if (common::opens_for_reading_alone(path) && run.outage.may_try()) {
        run.stable.erase(entry);
        process_stable(run, path, *stamp);
    }
}

// While the service is away and no scan is due, a sign-in tells when it is back.
void probe_service(Run& run) {
    if (!run.outage.active() || !run.outage.may_try() || run.account_refused) return;
    try {
        detail::sign_in(run.client, run.settings, run.state);
        run.outage.succeeded();
    } catch (const api::AuthError& failure) {
        account_refused(run, failure);
    } catch (const std::exception& failure) {
        run.outage.failed(failure);
    }
}

// One pass over the folder: stability counting, processing and the tries of pending scans.
void folder_pass(Run& run) {
    for (const auto& path : detail::_candidates(run.folder)) {
        if (run.stop.load() || run.account_refused) break;
        if (retry_pending(run, path)) continue;
        count_or_process(run, path);
    }
    prune(run.stable);
    prune(run.pending);
    prune(run.announced);
    if (!run.stop.load()) probe_service(run);
}

// Signs in, trying again while the service is away; false when the run ends here (its
// status and lines already given).
bool start_session(Run& run) {
    while (true) {
        try {
            detail::sign_in(run.client, run.settings, run.state);
            run.outage.succeeded();
            return true;
        } catch (const api::AuthError& failure) {
            common::set_status(common::WatchStatus::AuthError);
            account_refused(run, failure);
            return false;
        } catch (const api::RetryLater& failure) {
            run.outage.failed(failure);
        } catch (const std::exception& failure) {
            // Wrong address, no secure connection, no password: trying again will not help.
            common::set_status(common::WatchStatus::Offline);
            common::log().debug("sign-in failed: {}", failure.what());
            log_error("Сервис временно недоступен: " + detail::public_text(failure));
            return false;
        }
        do {
            if (run.stop.load()) return false;
            detail::pause_for(run.options);
        } while (!run.outage.may_try());
        if (run.stop.load()) return false;
    }
}

// Ends the run's own session with the service, at best and briefly: nobody else knows its
// token to revoke it. Not when the account was refused (the token is dead already) nor when
// the program is closing, which waits for nothing.
void end_session(Run& run) noexcept {
    const bool closing = run.options.abandon && run.options.abandon->load();
    if (run.state.token.empty() || run.account_refused || closing) return;
    try {
        run.client.set_timeouts(std::min(run.options.account_timeout_seconds, SIGN_OUT_SECONDS),
                                run.options.upload_timeout_seconds);
        api::logout(run.client, run.state.server_url, run.state.token);
    } catch (const std::exception& failure) {
        common::log().debug("watcher sign-out failed: {}", failure.what());
    }
    run.state.token.clear();
}

// Calls end_session whichever way the run ends once signed in.
struct SessionEnd {
    Run& run;
    ~SessionEnd() { end_session(run); }
};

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
    Run run(settings, stop, folder, options);
    run.state.server_url = config::text_of(settings, "server_url");
    if (run.state.server_url.empty()) run.state.server_url = api::default_server_url();
    run.client.set_timeouts(options.account_timeout_seconds, options.upload_timeout_seconds);
    // Closing abandons the upload in flight instead of waiting for its answer.
    run.client.set_cancel_flag(options.abandon.get());
    if (!start_session(run)) return;
    const SessionEnd session_end{run};

    common::set_status(common::WatchStatus::Online);
    log_info("Слежу за папкой: " + common::path_to_utf8(folder));
    log_info("Отсканируйте чеки в эту папку — строки появятся в таблице сами.");
    run.journal.prune();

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
}  // namespace kalvido::folder_watch
