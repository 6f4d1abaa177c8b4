// Recall, false rows, reading order and time per sheet of the recognition, on a folder of
// generated scans or photos (server/tests/scripts/make_sheets.py) and its manifest.json.
// Times are per page in milliseconds of processor time, all threads together (cpu/pg its
// median, p90, max; cpu15 on 300-dpi sheets of 15 receipts), and the median of wall time;
// "cores" is processor time over wall time. The line after tells the time on as many free
// cores as threads: processor time less what the threads did beside the busiest one of each
// step they shared (a busy machine's wall time says little about that). "order" is the share of
// files whose rows come in the sheet's order (a missed row does not count against it). "excess"
// counts codes reported as found but not read beyond the codes really missed on a file, in all and
// the files with any. "legible" counts only the receipts some reader can get at all: those read
// here, and those that readers of other makers (zbar, ZXing, OpenCV) decode from a crop at
// the code's known place (DIR/legible.json, made by bench/server/judge_legible.py; without
// it every receipt counts as legible). With that file, recall is also told per band of
// pixels per module.
// Usage: bench_server_recognition [--runs N] [--threads N] [--steps] [--list] [DIR]
//   DIR        a folder made by make_sheets.py; without it the clean per-format sheets are
//              made in a temporary folder
//   --runs     readings per file, the median time counts (default 1)
//   --threads  threads one page may use (default 1)
//   --steps    also measure with each recognition step switched off in turn
//   --list     name every file with a missed, false or misordered row
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/parallel.h"
#include "recognition/recognizer_detail.h"

namespace fs = std::filesystem;
using nlohmann::json;
namespace detail = kalvido::server::detail;

namespace {

// Bands of pixels per module the recall is told by.
constexpr double BANDS[] = {2.5, 3.5, 5};
constexpr int BAND_COUNT = 4;
const char* const BAND_NAMES[BAND_COUNT] = {"< 2.5", "2.5-3.5", "3.5-5", ">= 5"};

struct Totals {
    int expected = 0, found = 0, false_rows = 0, files = 0, in_order = 0;
    int legible = 0, legible_found = 0;
    int unparsed_expected = 0, unparsed_reported = 0, incomplete = 0;
    int excess = 0, files_with_excess = 0;
    int band_codes[BAND_COUNT] = {}, band_found[BAND_COUNT] = {}, band_legible[BAND_COUNT] = {};
    double cpu_total = 0, wall_total = 0;
    // Processor time less what threads did beside the busiest one of each shared step: the
    // time on as many free cores as threads, which a busy machine's wall time hides.
    std::vector<double> span_per_page;
    double span_total = 0;
    // Processor time, so that other work on a shared machine does not count; the latter
    // only on 300-dpi sheets of 15 receipts. Wall time beside it.
    std::vector<double> ms_per_page, ms_fifteen, wall_per_page;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string key(const std::string& fn, const std::string& fd) {
    return fn + ":" + fd;
}

// The receipts of each file whose code can be read at all (by fn:fd).
using Legible = std::map<std::string, std::set<std::string>>;
// Each receipt code's pixels per module, by file and fn:fd.
using Pitches = std::map<std::string, std::map<std::string, double>>;

// What the independent readers made of each code (judge_legible.py's legible.json), when
// they were asked; otherwise every receipt is taken for legible.
bool judged_codes(const fs::path& dir, const json& manifest, Legible& legible, Pitches& pitch) {
    const json judged = json::parse(read_file(dir / "legible.json"), nullptr, false);
    for (const auto& [name, expected] : manifest.items()) {
        auto& here = legible[name];
        for (const auto& row : expected["rows"]) {
            const std::string k = key(row["fn"], row["fd"]);
            const json* verdict = nullptr;
            if (judged.is_object() && judged.contains(name) && judged[name].contains(k))
                verdict = &judged[name][k];
            if (!judged.is_object() || (verdict && (*verdict)["legible"].get<bool>()))
                here.insert(k);
            if (verdict) pitch[name][k] = (*verdict)["module_px"].get<double>();
        }
        // A photo's manifest tells each code's pixels per module itself.
        for (const auto& code : expected.value("codes", json::array()))
            if (code.contains("module_px"))
                pitch[name][key(code["fn"], code["fd"])] = code["module_px"].get<double>();
    }
    return judged.is_object();
}

int band_of(double module_px) {
    int band = 0;
    while (band < BAND_COUNT - 1 && module_px >= BANDS[band]) ++band;
    return band;
}

// Rows found in the order given, against the expected ones; misses do not break the order.
// Rows found are legible by definition: they join `legible`.
void score(const json& expected, const kalvido::server::RecognitionResult& got, Totals& t,
           std::set<std::string>& legible, const std::map<std::string, double>& pitch, bool list,
           const std::string& name) {
    std::multiset<std::string> wanted;
    for (const auto& row : expected["rows"]) wanted.insert(row.dump());
    std::vector<std::string> kept;
    int false_rows = 0;
    for (const auto& row : got.rows) {
        const auto it = wanted.find(row.to_json().dump());
        if (it == wanted.end()) {
            ++false_rows;
            continue;
        }
        wanted.erase(it);
        kept.push_back(row.to_json().dump());
        legible.insert(key(row.fn, row.fd));
    }
    int legible_missed = 0;
    for (const auto& row : expected["rows"]) {
        const bool read = std::count(kept.begin(), kept.end(), row.dump()) > 0;
        const std::string k = key(row["fn"], row["fd"]);
        if (const auto p = pitch.find(k); p != pitch.end()) {
            const int band = band_of(p->second);
            ++t.band_codes[band];
            t.band_found[band] += read;
            t.band_legible[band] += legible.count(k) > 0;
        }
        if (!legible.count(k)) continue;
        ++t.legible;
        t.legible_found += read;
        legible_missed += !read;
    }
    std::vector<std::string> order;
    std::set<std::string> found(kept.begin(), kept.end());
    for (const auto& row : expected["rows"])
        if (found.count(row.dump())) order.push_back(row.dump());
    const bool in_order = order == kept;
    const int total = static_cast<int>(expected["rows"].size());
    t.expected += total;
    t.found += static_cast<int>(kept.size());
    t.false_rows += false_rows;
    ++t.files;
    t.in_order += in_order;
    t.unparsed_expected += expected["unparsed_blocks"].get<int>();
    t.unparsed_reported += got.unparsed_blocks;
    // Codes not read: the unreadable ones made so, and the receipts missed.
    const int missed =
        expected["unparsed_blocks"].get<int>() + total - static_cast<int>(kept.size());
    t.excess += std::max(0, got.unparsed_blocks - missed);
    t.files_with_excess += got.unparsed_blocks > missed;
    t.incomplete += !got.incomplete.empty();
    if (list && !in_order) {
        std::printf("  expected fd:");
        for (const auto& row : expected["rows"])
            std::printf(" %s", row["fd"].get<std::string>().c_str());
        std::printf("\n  read fd:    ");
        for (const auto& row : got.rows) std::printf(" %s", row.fd.c_str());
        std::printf("\n");
    }
    if (list && (static_cast<int>(kept.size()) < total || false_rows || !in_order))
        std::printf("  %-28s %d/%d read (%d legible missed), %d false, %s, unparsed %d/%d %s\n",
                    name.c_str(), static_cast<int>(kept.size()), total, legible_missed, false_rows,
                    in_order ? "in order" : "OUT OF ORDER", got.unparsed_blocks,
                    expected["unparsed_blocks"].get<int>(),
                    expected.contains("conditions") ? expected["conditions"].dump().c_str() : "");
    if (list && static_cast<int>(kept.size()) < total) {
        std::printf("  missed fd (px/module):");
        for (const auto& row : expected["rows"]) {
            if (std::count(kept.begin(), kept.end(), row.dump())) continue;
            const auto p = pitch.find(key(row["fn"], row["fd"]));
            std::printf(" %s (%.1f)", row["fd"].get<std::string>().c_str(),
                        p == pitch.end() ? 0.0 : p->second);
        }
        std::printf("\n");
    }
}

Totals run(const fs::path& dir, const json& manifest, Legible& legible, const Pitches& pitches,
           const detail::RecognitionSteps& steps, int runs, int threads, bool list) {
    Totals t;
    for (const auto& [name, expected] : manifest.items()) {
        const std::string bytes = read_file(dir / name);
        std::vector<double> ms, wall, span;
        kalvido::server::RecognitionResult last;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const std::clock_t cpu = std::clock();
            const std::int64_t beside = kalvido::server::time_beside_busiest_ns.load();
            kalvido::server::RecognitionLimits limits;
            limits.threads = threads;
            last = detail::recognise(bytes, limits, steps);
            ms.push_back(1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC);
            span.push_back(ms.back() -
                           1e-6 * static_cast<double>(
                                      kalvido::server::time_beside_busiest_ns.load() - beside));
            wall.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        const int pages = std::max(1, expected["pages"].get<int>());
        const double per_page = median(ms) / pages;
        t.ms_per_page.push_back(per_page);
        t.wall_per_page.push_back(median(wall) / pages);
        t.cpu_total += median(ms);
        t.wall_total += median(wall);
        t.span_per_page.push_back(median(span) / pages);
        t.span_total += median(span);
        const json c = expected.value("conditions", json::object());
        const bool fifteen = c.empty()
                                 ? expected["rows"].size() == 15u
                                 : c.value("dpi", 0) == 300 && c.value("style", "") == "fifteen";
        if (fifteen) t.ms_fifteen.push_back(per_page);
        if (list && per_page > 3000)
            std::printf("  %-28s %.0f ms of processor time a page\n", name.c_str(), per_page);
        const auto pitch = pitches.find(name);
        score(expected, last, t, legible[name],
              pitch == pitches.end() ? std::map<std::string, double>{} : pitch->second, list, name);
    }
    return t;
}

void print(const char* label, const Totals& t) {
    std::printf(
        "%-22s %6d/%-6d %7.2f%% %6d/%-6d %7.2f%% %6d %6.1f%% %9d/%-5d %4d/%-3d %6.0f %6.0f %6.0f "
        "%6.0f %6.0f %5.2f\n",
        label, t.found, t.expected, 100.0 * t.found / std::max(1, t.expected), t.legible_found,
        t.legible, 100.0 * t.legible_found / std::max(1, t.legible), t.false_rows,
        100.0 * t.in_order / std::max(1, t.files), t.unparsed_reported, t.unparsed_expected,
        t.excess, t.files_with_excess, median(t.ms_per_page), percentile(t.ms_per_page, 0.9),
        t.ms_per_page.empty() ? 0 : *std::max_element(t.ms_per_page.begin(), t.ms_per_page.end()),
        median(t.ms_fifteen), median(t.wall_per_page), t.cpu_total / std::max(1e-9, t.wall_total));
}

void print_bands(const Totals& t) {
    std::printf("\n%-10s %8s %8s %8s %10s\n", "px/module", "codes", "read", "recall", "legible");
    for (int b = 0; b < BAND_COUNT; ++b)
        std::printf("%-10s %8d %8d %7.1f%% %10d\n", BAND_NAMES[b], t.band_codes[b], t.band_found[b],
                    100.0 * t.band_found[b] / std::max(1, t.band_codes[b]), t.band_legible[b]);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // Qt's image plugins want one
    int runs = 1, threads = 1;
    bool steps_too = false, list = false;
    fs::path dir;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--steps"))
            steps_too = true;
        else if (!std::strcmp(argv[i], "--list"))
            list = true;
        else
            dir = argv[i];
    }
    if (dir.empty()) {
        dir = fs::temp_directory_path() / "kalvido-bench-sheets";
        if (!fs::exists(dir / "manifest.json")) {
            const std::string cmd = std::string(KALVIDO_PYTHON) + " '" + KALVIDO_SHEET_SCRIPT +
                                    "' '" + dir.string() + "' --set bench";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "could not make the sheets\n");
                return 1;
            }
        }
    }
    const json manifest = json::parse(read_file(dir / "manifest.json"), nullptr, false);
    if (!manifest.is_object()) {
        std::fprintf(stderr, "no manifest.json in %s\n", dir.string().c_str());
        return 1;
    }
    Legible legible;
    Pitches pitches;
    if (!judged_codes(dir, manifest, legible, pitches))
        std::printf("no legible.json: every receipt is taken for legible\n");
    std::printf("%-22s %13s %8s %13s %8s %6s %7s %15s %8s %6s %6s %6s %6s %6s %5s\n", "steps",
                "read", "recall", "legible", "recall", "false", "order", "unparsed", "excess",
                "cpu/pg", "p90", "max", "cpu15", "wall", "cores");
    const Totals all = run(dir, manifest, legible, pitches, {}, runs, threads, list);
    print("all", all);
    std::printf(
        "on %d free cores (processor time less what threads did beside the busiest): "
        "%.0f ms a page median, p90 %.0f, max %.0f; %.0f ms in all against %.0f of "
        "processor time\n",
        threads, median(all.span_per_page), percentile(all.span_per_page, 0.9),
        all.span_per_page.empty()
            ? 0
            : *std::max_element(all.span_per_page.begin(), all.span_per_page.end()),
        all.span_total, all.cpu_total);
    if (!steps_too) {
        if (!pitches.empty()) print_bands(all);
        return 0;
    }
    using Steps = detail::RecognitionSteps;
    const std::pair<const char*, bool Steps::*> each[] = {
        {"no finder search", &Steps::finder_search},
        {"no stretch", &Steps::stretch},
        {"no sharpen", &Steps::sharpen},
        {"no enlarge", &Steps::enlarge},
        {"no smooth", &Steps::smooth},
        {"no module grid", &Steps::grid},
        {"no binarise", &Steps::binarise},
        {"no whole page", &Steps::whole_page},
        {"no paper order", &Steps::paper_order},
        {"no photo path", &Steps::photo},
        {"no codes around one finder", &Steps::one_finder},
    };
    for (const auto& [label, member] : each) {
        Steps steps;
        steps.*member = false;
        print(label, run(dir, manifest, legible, pitches, steps, runs, threads, false));
    }
    if (!pitches.empty()) print_bands(all);
    return 0;
}
