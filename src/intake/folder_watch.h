// Scan folder intake: the polling watcher run and the controller that owns its thread.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "processing/pipeline.h"
#include "service/api_client.h"
#include "settings/config.h"

namespace kalvido::folder_watch {

inline constexpr std::array<const char*, 7> SUFFIXES = {".bmp", ".jpg", ".jpeg", ".pdf",
                                                        ".png", ".tif", ".tiff"};
inline constexpr double POLL_SECONDS = 3.0;
inline constexpr int STABLE_CHECKS = 2;
inline constexpr const char* DONE_DIR_NAME = "Обработано";
inline constexpr const char* FAILED_DIR_NAME = "Не удалось";
inline constexpr double STOP_TIMEOUT_SECONDS = 15.0;
inline constexpr double LONGEST_RETRY_SECONDS = 60.0;

// Set once by the controller, only read by the run; every run has its own.
using StopSignal = std::atomic<bool>;

// Pauses and time-outs of a run; the program keeps the defaults, tests shorten them.
struct WatchOptions {
    double poll_seconds = POLL_SECONDS;
    double account_timeout_seconds = api::ACCOUNT_TIMEOUT_SECONDS;
    double upload_timeout_seconds = api::UPLOAD_TIMEOUT_SECONDS;
    // While the service is away, tries are spaced from one poll pause, doubling, up to this.
    double longest_retry_seconds = LONGEST_RETRY_SECONDS;
    // Replaces the sleep after each folder pass (tests step through passes with it).
    std::function<void(double seconds)> pause;
    // Set when the program closes (FolderController::shutdown): the run abandons the request
    // in flight and leaves its scan in place instead of finishing it.
    std::shared_ptr<const std::atomic<bool>> abandon;
};

// The body of the watcher thread; never lets a failure out.
void run_watch_thread(const config::Settings& settings, std::shared_ptr<const StopSignal> stop,
                      const WatchOptions& options = {});

// Watcher threads not yet finished, abandoned ones included.
int live_runs();

// Ends the process without running static destructors, so that a watcher thread still
// uploading or writing never meets a destroyed global. A receipt being recorded is let
// finish in every file and the registry first (bounded); files are written atomically or
// with single appends, so whatever the thread was doing leaves readable files behind.
[[noreturn]] void exit_program(int exit_code);

// Owns the program's single watcher thread; serialises every start and stop.
class FolderController {
public:
    explicit FolderController(WatchOptions options = {});
    // Signals the current run and leaves it; does not wait (the program may be closing).
    ~FolderController();
    FolderController(const FolderController&) = delete;
    FolderController& operator=(const FolderController&) = delete;

    bool is_running() const;
    void stop(double timeout = STOP_TIMEOUT_SECONDS);
    void start(const config::Settings& settings);
    // For closing the program: sets the current run's stop signal, forgets the run and
    // refuses later starts, without waiting for the run or for a start or stop under way.
    void shutdown();

private:
    struct Run;
    void stop_locked(double timeout);

    WatchOptions options_;
    std::shared_ptr<Run> thread_;
    // Written under lock_, read by shutdown() without it, hence the atomic shared_ptr access.
    std::shared_ptr<StopSignal> stop_;
    std::atomic<bool> closing_{false};
    // Shared with every run, which may outlive the controller.
    std::shared_ptr<std::atomic<bool>> abandon_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex lock_;
};

}  // namespace kalvido::folder_watch
