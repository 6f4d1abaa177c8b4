// Recognition time per 300-dpi sheet with 15 receipts, for each accepted file format.
// Usage: bench_server_recognition [SHEET_DIR] [RUNS]; without SHEET_DIR the sheets are made
// in a temporary folder by the test sheet script.
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognizer.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // Qt's image plugins want one
    fs::path dir = argc > 1 && *argv[1] ? fs::path(argv[1])
                                        : fs::temp_directory_path() / "kalvido-bench-sheets";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    if (!fs::exists(dir / "manifest.json")) {
        const std::string cmd = std::string(KALVIDO_PYTHON) + " '" + KALVIDO_SHEET_SCRIPT + "' '" +
                                dir.string() + "' --set bench";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not make the sheets\n");
            return 1;
        }
    }
    std::ifstream mf(dir / "manifest.json");
    const auto manifest = nlohmann::json::parse(mf);
    std::printf("%-14s %10s %8s %10s %10s %8s\n", "file", "in order", "rows", "median ms", "max ms",
                "unparsed");
    for (const auto& [name, expected] : manifest.items()) {
        std::ifstream in(dir / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<double> ms;
        kalvido::server::RecognitionResult last;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            last = kalvido::server::recognise(bytes);
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        std::sort(ms.begin(), ms.end());
        std::size_t correct = 0;
        const auto& rows = expected["rows"];
        for (std::size_t i = 0; i < last.rows.size() && i < rows.size(); ++i)
            if (last.rows[i].to_json() == rows[i]) ++correct;
        std::printf("%-14s %5zu/%-4zu %8zu %10.0f %10.0f %4d/%-3d\n", name.c_str(), correct,
                    rows.size(), last.rows.size(), ms[ms.size() / 2], ms.back(),
                    last.unparsed_blocks, expected["unparsed_blocks"].get<int>());
    }
    return 0;
}
