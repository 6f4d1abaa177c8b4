// Inner steps of the watcher run, declared for the unit and its tests.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "intake/folder_watch.h"
#include "intake/scan_journal.h"
#include "intake/service_outage.h"

namespace kalvido::folder_watch::detail {

// One run: folder test, sign-in, then the polling loop until the stop signal is seen.
void _watch_loop(const config::Settings& settings, const StopSignal& stop,
                 const WatchOptions& options = {});

// Files of the folder that may be scans, in processing order.
std::vector<std::filesystem::path> _candidates(
    const std::filesystem::path& folder, config::Platform platform = config::current_platform());

// Longest pause, in passes, between two tries of a scan's rows that could not be recorded.
inline constexpr int MAX_RETRY_PASSES = 20;

// What a processed scan leaves for later passes of the run.
struct Leftover {
    enum class Kind {
        None,    // done: moved aside, or left for a fresh try (unreadable file)
        Move,    // processed, but its move to `subfolder` failed
        Rows,    // some rows of `outcome` are not recorded yet; the scan stays in place
        Wait,    // the service is away (`failure`): the scan stays and is sent again later
        EndRun,  // the account was refused: the run ends with "auth_error"
    };
    Kind kind = Kind::None;
    std::string subfolder;
    pipeline::ScanOutcome outcome;
    JournalSlot slot;
    std::exception_ptr failure;
    bool answered = false;  // the service answered the upload
};

// Processes one stable file: uploads it (or finishes it from the journal, when the journal
// holds its reply), records its rows, logs the outcome and moves it. "Новый файл в папке"
// only when `announce`. A failure once `abandon` is set (the program is closing) leaves the
// file where it is, unjudged.
Leftover _process_one(api::HttpClient& client, const config::Settings& settings,
                      pipeline::SessionState& state, const std::filesystem::path& file,
                      ScanJournal* journal = nullptr, bool announce = true,
                      const std::atomic<bool>* abandon = nullptr);

// Logs the outcome of a scan and moves it aside, unless rows of it are still unwritten;
// the journal follows.
Leftover finish_scan(const std::filesystem::path& file, const pipeline::ScanOutcome& outcome,
                     const JournalSlot& slot = {});

// Tells the interface that rows of the scan wait for a table file held by another program.
void tell_table_busy(const pipeline::ScanOutcome& outcome);

// Moves the file into the named subfolder of its own folder; false when it stays. A failure
// is logged unless `quiet`.
bool _move_aside(const std::filesystem::path& file, const std::string& subfolder,
                 bool quiet = false);

// The extension of a file name from its last dot, unless that dot is the first or the last
// character; empty when there is none.
std::string extension(const std::string& name);

// Whether name a is processed before name b on the given system.
bool name_before(const std::string& a, const std::string& b, config::Platform platform);

// "не разобрано минимум u - сверьте с листом" for a result's non-zero "unparsed_blocks";
// empty otherwise.
std::string unparsed_piece(const nlohmann::json& result);

// "записано чеков n[, пропущено повторов k][, не разобрано минимум u - сверьте с листом]"
std::string summary(const pipeline::ScanOutcome& outcome);

// "Kind: text" for a failure, as it appears in log lines.
std::string kind_and_text(const std::exception& error);

std::filesystem::path scan_folder(const config::Settings& settings);

// Signs in with the settings' e-mail and password and keeps the token in `state`.
void sign_in(api::HttpClient& client, const config::Settings& settings,
             pipeline::SessionState& state);

// The pause after a folder pass.
void pause_for(const WatchOptions& options);

}  // namespace kalvido::folder_watch::detail
