// The recognition worker: kalvido-server started again as a child that reads one scan on
// its standard input and writes the result on its standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/recognizer.h"

namespace kalvido::server {

// The first argument that puts kalvido-server (or a test program) into the worker mode.
inline constexpr const char* WORKER_FLAG = "--recognition-worker";
// Exit code of a worker that ran out of memory outside the decoders.
inline constexpr int WORKER_OUT_OF_MEMORY = 3;

// What a worker reports, as the parent reads it back.
struct ScanResult {
    nlohmann::json rows = nlohmann::json::array();
    int unparsed_blocks = 0;
    int pages = 0;
    bool readable = true;
    bool cut_short = false;
    std::string incomplete;  // empty when the whole scan was read
};

// The arguments after WORKER_FLAG that carry `limits` to the child.
std::vector<std::string> worker_arguments(const RecognitionLimits& limits);

// Runs the worker mode with the arguments after WORKER_FLAG; returns the exit code.
// Needs the application object that main() creates for Qt's image plugins.
int run_recognition_worker(const std::vector<std::string>& args);

std::string serialise_result(const RecognitionResult& result);
// Nothing when `text` is not a worker's report; members it lacks keep their defaults.
std::optional<ScanResult> parse_result(std::string_view text);

}  // namespace kalvido::server
