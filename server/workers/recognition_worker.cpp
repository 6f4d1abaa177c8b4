// The recognition worker's side of a scan: read it, recognise it, report the result.
#include "workers/recognition_worker.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "workers/child_process.h"

namespace kalvido::server {
namespace {

using nlohmann::json;

// Threads a worker reads with at most, whatever it is told.
constexpr int MAX_THREADS = 64;

// "key=value" arguments; unknown keys are left alone so that parent and child of slightly
// different builds still agree on the rest.
void apply_argument(RecognitionLimits& limits, const std::string& arg) {
    // The text is split at the first '=', so a value may itself contain '='. An argument with no
    // '=' is ignored.
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return;
    const std::string key = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    // stoi and its kin throw invalid_argument or out_of_range, and the catch below handles both.
    // For example, "threads=0" becomes 1 and "threads=100" becomes 64.
    try {
        if (key == "max-pages") limits.max_pages = std::stoi(value);
        if (key == "max-pixels") limits.max_pixels = std::stoull(value);
        if (key == "budget-ms") limits.budget = std::chrono::milliseconds(std::stoll(value));
        if (key == "pdf-dpi") limits.pdf_dpi = std::stod(value);
        if (key == "threads") limits.threads = std::clamp(std::stoi(value), 1, MAX_THREADS);
    } catch (const std::exception&) {
        // A malformed value keeps the default.
    }
}

std::string read_all_input() {
    std::string bytes;
    char buffer[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) bytes.append(buffer, n);
    return bytes;
}

// A missing key or a value of the wrong type yields `fallback`, so older or partial reports still
// parse.
template <typename T>
T member(const json& object, const char* name, T fallback) {
    const auto it = object.find(name);
    if (it == object.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

}  // namespace

std::vector<std::string> worker_arguments(const RecognitionLimits& limits) {
    // The keys must match those in apply_argument. `threads` is left out because the pool appends
    // it for each scan, and std::to_string writes `pdf-dpi` with six decimals, which stod reads
    // back.
    return {"max-pages=" + std::to_string(limits.max_pages),
            "max-pixels=" + std::to_string(limits.max_pixels),
            "budget-ms=" + std::to_string(limits.budget.count()),
            "pdf-dpi=" + std::to_string(limits.pdf_dpi)};
}

int run_recognition_worker(const std::vector<std::string>& args) {
    RecognitionLimits limits;
    for (const auto& arg : args) apply_argument(limits, arg);
    try {
        use_binary_standard_streams();
        const std::string bytes = read_all_input();
        // The report is written only after recognition has finished, so a worker that runs out of
        // memory writes no partial output.
        const std::string report = serialise_result(recognise(bytes, limits));
        std::fwrite(report.data(), 1, report.size(), stdout);
        std::fflush(stdout);
    } catch (const std::bad_alloc&) {
        // The pool reads this exit code as out of memory.
        return WORKER_OUT_OF_MEMORY;
    }
    return 0;
}

// These keys are the ones parse_result reads back on the pool's side.
std::string serialise_result(const RecognitionResult& result) {
    json rows = json::array();
    for (const auto& row : result.rows) rows.push_back(row.to_json());
    return json{{"rows", rows},
                {"unparsed_blocks", result.unparsed_blocks},
                {"pages", result.pages},
                {"readable", result.readable},
                {"cut_short", result.cut_short},
                {"incomplete", result.incomplete}}
        .dump();
}

std::optional<ScanResult> parse_result(std::string_view text) {
    // With exceptions turned off, invalid text yields a discarded value, and the `is_object` check
    // then rejects it.
    const json report = json::parse(text, nullptr, false);
    if (!report.is_object() || !report.contains("rows") || !report["rows"].is_array())
        return std::nullopt;
    ScanResult out;
    out.rows = report["rows"];
    out.unparsed_blocks = member(report, "unparsed_blocks", 0);
    out.pages = member(report, "pages", 0);
    out.readable = member(report, "readable", true);
    out.cut_short = member(report, "cut_short", false);
    out.incomplete = member(report, "incomplete", std::string());
    return out;
}

}  // namespace kalvido::server
