// Recognition in worker processes: a bounded queue of scans, each decoded in a child with
// a memory limit and a hard deadline, so a bad scan costs one answer and never the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/recognizer.h"
#include "workers/child_process.h"

namespace kalvido::server {

struct PoolOptions {
    // Scans decoded side by side; 0: one per core. While all are busy, accounts with no scan
    // running may use as many again.
    int workers = 0;
    std::size_t queue_capacity = 64;  // scans waiting for a worker; more are refused (503)
    // Scans of one account decoded at once while others wait; 0: half the workers.
    int per_account = 0;
    // A worker past this is killed; its scan is answered 422.
    std::chrono::seconds scan_deadline{130};
    // Every upload is answered within this (the desktop program waits 240 s).
    std::chrono::seconds answer_within{230};
    std::uint64_t memory_bytes = std::uint64_t{2048} << 20;  // per worker
    // Threads the workers' reading may use in all; 0: one per core. A scan taken while no
    // other waits reads its page on those the running scans leave free, any other on one.
    int threads = 0;
    // The worker program and its first arguments; empty: this program with WORKER_FLAG.
    std::vector<std::string> command;
    RecognitionLimits limits;
};

// The HTTP answer to an upload.
struct ScanAnswer {
    int status = 200;
    nlohmann::json body;
    std::string note;  // for the request's log line
};

class RecognitionPool {
public:
    explicit RecognitionPool(PoolOptions options);
    ~RecognitionPool();
    RecognitionPool(const RecognitionPool&) = delete;
    RecognitionPool& operator=(const RecognitionPool&) = delete;

    // Queues the scan of `account` and waits for its answer. Accounts take turns; a worker
    // killed from outside (not by the pool) costs a second try on a fresh worker, then a
    // 503 the program retries, never a verdict on the scan. Thread-safe.
    ScanAnswer process(std::int64_t account, std::string bytes);
    // Kills running workers, answers every waiting scan and ends the worker threads.
    void stop();
    int workers() const { return worker_count_; }
    // True while scans are taken: not stopping, and its worker threads are there.
    bool accepting() const { return !stopping_.load() && !threads_.empty(); }

private:
    struct Job {
        std::int64_t account = 0;
        std::string bytes;
        std::chrono::steady_clock::time_point arrived;
        bool done = false;
        int threads = 1;  // threads its worker reads with
        ScanAnswer answer;
    };

    void work();
    std::shared_ptr<Job> take_job(std::unique_lock<std::mutex>& lock);
    // The next scan a free worker may take, removed from its queue; nullptr when none may.
    std::shared_ptr<Job> next_eligible();
    ScanAnswer run(const Job& job);
    ScanAnswer answer_from(const Job& job, const ChildRun& run,
                           std::chrono::milliseconds took) const;

    PoolOptions options_;
    std::vector<std::string> command_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    // Waiting scans per account, oldest first; accounts take turns in `turn_` order.
    std::map<std::int64_t, std::deque<std::shared_ptr<Job>>> queues_;
    std::deque<std::int64_t> turn_;
    std::size_t queued_ = 0;
    int worker_count_ = 1;
    int per_account_ = 1;
    std::map<std::int64_t, int> running_;  // scans being decoded, per account
    int running_total_ = 0;
    int thread_limit_ = 1;
    int threads_running_ = 0;  // threads of the scans being decoded
    std::vector<std::thread> threads_;
};

}  // namespace kalvido::server
