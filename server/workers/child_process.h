// Runs one child program with a memory limit and a hard deadline; the only OS-specific
// process code of the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kalvido::server {

struct ChildLimits {
    std::uint64_t memory_bytes = 0;  // address space (POSIX) or committed memory (Windows)
    // Processor time; ends the child even when nobody is left to kill it at the deadline.
    std::chrono::seconds cpu_time{0};
    std::chrono::steady_clock::time_point kill_at;
    std::size_t max_output_bytes = 16u * 1024 * 1024;
    // A child still running this long yields the processor to younger ones (a lower
    // priority), so that a long scan never slows down everybody's short ones; 0: never.
    std::chrono::seconds yield_after{0};
};

enum class ChildEnd {
    exited,          // ran to its end; see exit_code
    crashed,         // ended by its own fault: a crash signal or an abnormal exit
    killed,          // killed from outside (the OOM killer, an administrator)
    deadline,        // killed at the deadline
    cancelled,       // killed because the service is stopping
    not_started,     // the program could not be started
    output_too_big,  // killed for writing more than allowed
};

struct ChildRun {
    ChildEnd end = ChildEnd::not_started;
    int exit_code = -1;
    std::string output;  // what the child wrote to its standard output
};

// Starts `command` (program path, then arguments; no shell), writes `input` to its standard
// input, collects its standard output and waits for it. The child is killed at
// `limits.kill_at` or as soon as `cancel` becomes true, and dies with the service (a
// parent-death signal on Linux, the job object on Windows). Never throws for the child's
// faults.
ChildRun run_child(const std::vector<std::string>& command, std::string_view input,
                   const ChildLimits& limits, const std::atomic<bool>& cancel);

// In a child: standard input and output carry bytes unchanged (Windows translates line ends
// otherwise).
void use_binary_standard_streams();

// The running program's own executable, for starting it again in another mode.
std::filesystem::path own_executable();

}  // namespace kalvido::server
