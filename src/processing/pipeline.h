// Processing core: one scan from bytes to recorded rows, reported on the channels.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channels.h"
#include "service/api_client.h"
#include "settings/config.h"

namespace kalvido::pipeline {

// Service address and bearer token of one watcher run.
struct SessionState {
    std::string server_url;
    std::string token;
};

struct ScanOutcome {
    std::vector<nlohmann::json> saved_rows;
    int skipped = 0;
    nlohmann::json result;
    // Rows of the result not recorded yet, as positions in its "rows", in reply order: the
    // workbook or the registry could not be used. Recording stops at the first such row.
    std::vector<size_t> unwritten;
    // Those of `unwritten` already in the table files, whose key the registry file did not
    // take: only that line is still to be written.
    std::vector<size_t> in_tables;
    // The file that stopped the recording ("Чеки.xlsx" or "Чеки.реестр.txt"); empty when
    // nothing ever did.
    std::string blocked_by;
};

// Told of the outcome once the reply has arrived and again after every receipt, before the
// next one can start (and before the program may end): the caller keeps it where a restart
// finds it. Must not throw.
using Progress = std::function<void(const ScanOutcome&)>;

// Beside the table files: held by the copy of the program that is recording a receipt, so
// that two copies reaching the same files (two portable copies) take turns.
inline constexpr const char* TABLE_LOCK_FILE_NAME = "Чеки.lock";
// How long a receipt waits for another copy's turn before its scan waits instead.
inline constexpr double TABLE_LOCK_WAIT_SECONDS = 10.0;

// Held while a scan's receipts are recorded, shared by every watcher run, so that a
// stopped run still finishing its scan and its successor never write the files at once.
std::mutex& recording_lock();

// For closing the program: lets the receipt being recorded finish in all files and the
// registry, keeps any further receipt from starting, and cuts short the waits for a locked
// table file. False when that receipt did not finish within the timeout.
bool hold_recording_for_exit(std::chrono::milliseconds timeout);

// Uploads the scan and records its receipts. Fails with the upload's failure; a row that
// cannot be recorded ends in `unwritten`, reported once with the reason.
ScanOutcome process_and_store(api::HttpClient& client, const config::Settings& settings,
                              SessionState& state, const std::string& file_bytes,
                              const std::string& filename, const Progress& progress = {});

// Tries the outcome's unwritten rows again, from the reply already received, once each
// and quietly: rows recorded earlier are never written again, and a file that is still
// unusable is not reported a second time.
void record_unwritten(ScanOutcome& outcome, const Progress& progress = {});

}  // namespace kalvido::pipeline
