// Shared set-up of the intake tests: a program folder, a scan folder, the fake service,
// and a collector of the log and status channels.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/channels.h"
#include "intake/folder_watch.h"
#include "intake/folder_watch_detail.h"
#include "processing/excel_store.h"
#include "processing/seen_receipts.h"
#include "processing/seen_receipts_detail.h"
#include "settings/config.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace kalvido::folder_watch::testing {

namespace fs = std::filesystem;
using kalvido::testing::FakeReply;
using kalvido::testing::FakeService;
using kalvido::testing::TempDir;
using namespace kalvido::folder_watch::detail;

inline fs::path u8(const std::string& text) {
    return fs::u8path(text);
}

inline std::string text(const fs::path& path) {
    const auto value = path.u8string();
    return std::string(value.begin(), value.end());
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline void append_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline nlohmann::json receipt(const std::string& fd, const std::string& sum) {
    return {{"date", "11.01.2026"}, {"fd", fd}, {"fn", "7384440901161053"}, {"total_sum", sum}};
}

// Everything drained from the channels since the fixture started.
class Channels {
public:
    void collect() {
        for (auto& line : common::log_queue().drain()) lines_.push_back(std::move(line));
        for (const auto status : common::status_queue().drain()) {
            statuses_.push_back(common::status_text(status));
        }
    }
    const std::vector<std::string>& lines() {
        collect();
        return lines_;
    }
    const std::vector<std::string>& statuses() {
        collect();
        return statuses_;
    }
    // Messages without the "HH:MM:SS  " stamp.
    std::vector<std::string> messages() {
        std::vector<std::string> result;
        for (const auto& line : lines()) result.push_back(line.size() > 10 ? line.substr(10) : "");
        return result;
    }
    bool has_message(const std::string& message) {
        for (const auto& m : messages()) {
            if (m == message) return true;
        }
        return false;
    }
    int count_starting(const std::string& prefix) {
        int n = 0;
        for (const auto& m : messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    std::vector<std::string> lines_;
    std::vector<std::string> statuses_;
};

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A run on a thread of its own; `on_pause(n)` runs on the watcher thread in the n-th pause.
class SteppedRun {
public:
    std::function<void(int)> on_pause;
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>(false);
    std::atomic<int> pauses{0};

    void start(const config::Settings& settings) {
        WatchOptions options;
        options.account_timeout_seconds = 10;
        options.upload_timeout_seconds = 10;
        options.pause = [this](double) {
            const int n = ++pauses;
            if (on_pause) on_pause(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        thread_ = std::thread(
            [settings, options, stop = stop] { run_watch_thread(settings, stop, options); });
    }
    // The pass now under way (passes are numbered from 1; pass n follows pause n-1).
    int pass() const { return pauses.load() + 1; }
    void finish() {
        stop->store(true);
        if (thread_.joinable()) thread_.join();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~SteppedRun() { finish(); }

private:
    std::thread thread_;
};

class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::set_base_dir(program.path());
        // The scan journal lives in the configuration folder under this home.
        config::set_home_dir(home.path());
        excel_store::set_retry_sleep([](std::chrono::duration<double>) {});
        seen_receipts::detail::reset_for_tests();
        common::log_queue().drain();
        common::status_queue().drain();
        scans = scan_root.path() / u8("Сканы");
        fs::create_directory(scans);
    }
    void TearDown() override {
        // A run left behind would write into the next test's channels.
        EXPECT_TRUE(eventually([] { return live_runs() == 0; }));
        seen_receipts::detail::reset_for_tests();
        excel_store::set_retry_sleep(nullptr);
        config::set_base_dir(std::nullopt);
        config::set_home_dir(std::nullopt);
    }

    config::Settings settings() const {
        config::Settings values;
        values["email"] = "buh@example.ru";
        values["password"] = "secret-1";
        values["scan_folder"] = text(scans);
        values["server_url"] = service.base_url();
        return values;
    }

    // Short time-outs so that a broken test fails instead of hanging.
    static WatchOptions quick(std::function<void(double)> pause = nullptr) {
        WatchOptions options;
        options.poll_seconds = 0.02;
        options.account_timeout_seconds = 10;
        options.upload_timeout_seconds = 10;
        options.pause = std::move(pause);
        return options;
    }

    int csv_records() const {
        const auto csv = read_file(program.path() / u8(excel_store::CSV_FILE_NAME));
        int lines = 0;
        for (char c : csv) lines += c == '\n' ? 1 : 0;
        return lines > 0 ? lines - 1 : 0;  // without the header record
    }

    TempDir program;
    TempDir home;
    // On Windows the configuration folder, and with it the scan journal, follows APPDATA:
    // without this every test would share one journal with the others and with earlier runs.
    kalvido::testing::ScopedEnv no_appdata{"APPDATA", std::nullopt};
    TempDir scan_root;
    fs::path scans;
    FakeService service;
    Channels channels;
};

}  // namespace kalvido::folder_watch::testing
