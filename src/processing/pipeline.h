// Processing core: one scan from bytes to recorded rows, reported on the channels.
#pragma once

#include <chrono>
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
};

// Held while a scan's receipts are recorded, shared by every watcher run, so that a
// stopped run still finishing its scan and its successor never write the files at once.
std::mutex& recording_lock();

// For closing the program: lets the receipt being recorded finish in all files and the
// registry, keeps any further receipt from starting, and cuts short the waits for a locked
// table file. False when that receipt did not finish within the timeout.
bool hold_recording_for_exit(std::chrono::milliseconds timeout);

nlohmann::json _process_with_relogin(api::HttpClient& client, const config::Settings& settings,
                                     SessionState& state, const std::string& file_bytes,
                                     const std::string& filename);

ScanOutcome process_and_store(api::HttpClient& client, const config::Settings& settings,
                              SessionState& state, const std::string& file_bytes,
                              const std::string& filename);

}  // namespace kalvido::pipeline
