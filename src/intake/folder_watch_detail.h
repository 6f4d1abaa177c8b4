// Inner steps of the watcher run, declared for the unit and its tests.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "intake/folder_watch.h"

namespace kalvido::folder_watch::detail {

// One run: folder test, sign-in, then the polling loop until the stop signal is seen.
void _watch_loop(const config::Settings& settings, const StopSignal& stop,
                 const WatchOptions& options = {});

// Files of the folder that may be scans, in processing order.
std::vector<std::filesystem::path> _candidates(
    const std::filesystem::path& folder, config::Platform platform = config::current_platform());

void _process_one(api::HttpClient& client, const config::Settings& settings,
                  pipeline::SessionState& state, const std::filesystem::path& file);

void _move_aside(const std::filesystem::path& file, const std::string& subfolder);

// The extension of a file name from its last dot, unless that dot is the first or the last
// character; empty when there is none.
std::string extension(const std::string& name);

// Whether name a is processed before name b on the given system.
bool name_before(const std::string& a, const std::string& b, config::Platform platform);

// "записано чеков n[, пропущено повторов k][, не разобрано минимум u - сверьте с листом]"
std::string summary(const pipeline::ScanOutcome& outcome);

// "Kind: text" for a failure, as it appears in log lines.
std::string kind_and_text(const std::exception& error);

std::filesystem::path scan_folder(const config::Settings& settings);

}  // namespace kalvido::folder_watch::detail
