// Recognition in worker processes: queue, fair hand-out to workers, answers from their ends.
#include "workers/recognition_pool.h"

#include <algorithm>

#include "workers/recognition_worker.h"

namespace kalvido::server {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* const QUEUE_FULL =
    "Сервис перегружен: очередь сканов заполнена. Повторите отправку позже.";
const char* const QUEUE_TOO_SLOW =
    "Сервис перегружен: скан не дождался своей очереди. Повторите отправку позже.";
const char* const STOPPING = "Сервис останавливается. Повторите отправку позже.";
const char* const INTERNAL = "Внутренняя ошибка сервиса.";
const char* const CRASHED = "Скан не удалось прочитать: разбор файла завершился сбоем.";
const char* const KILLED =
    "Сервис прервал разбор скана не по вине файла. Повторите отправку позже.";

// Every refusal carries its message as the body's `detail` field; `note` goes only to the
// request's log line and never to the client.
ScanAnswer refusal(int status, std::string detail, std::string note) {
    return {status, json{{"detail", std::move(detail)}}, std::move(note)};
}

}  // namespace

// An empty `command` starts this same executable with WORKER_FLAG. The recognition limits are
// always appended as key=value arguments, and `run` adds a `threads=` argument for each scan.
RecognitionPool::RecognitionPool(PoolOptions options) : options_(std::move(options)) {
    command_ = options_.command;
    if (command_.empty()) command_ = {own_executable().string(), WORKER_FLAG};
    for (auto& arg : worker_arguments(options_.limits)) command_.push_back(std::move(arg));
    worker_count_ = options_.workers;
    if (worker_count_ <= 0)
        worker_count_ = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    thread_limit_ = options_.threads > 0
                        ? options_.threads
                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // When not set, this is half the workers, but never below 1: 8 workers give 4, and 1 worker
    // gives 1.
    per_account_ = options_.per_account > 0 ? options_.per_account : std::max(1, worker_count_ / 2);
    // Twice as many threads as workers, because next_eligible lets up to `2 * worker_count_` scans
    // run once every regular worker is busy.
    for (int i = 0; i < 2 * worker_count_; ++i) threads_.emplace_back([this] { work(); });
}

RecognitionPool::~RecognitionPool() {
    stop();
}

void RecognitionPool::stop() {
    {
        std::lock_guard lock(mutex_);
        // This is set under the lock, so any later `process` call is refused. Running children are
        // killed because `run` passes `stopping_` to run_child as its cancel flag, and each of
        // them is then answered by its own worker.
        stopping_ = true;
        for (auto& [account, jobs] : queues_)
            for (auto& job : jobs) {
                job->answer = refusal(503, STOPPING, "service stopping");
                job->done = true;
            }
        // `running_` is left alone: the worker threads that are still running decrement it as they
        // finish.
        queues_.clear();
        turn_.clear();
        queued_ = 0;
    }
    work_ready_.notify_all();
    // Wakes the callers whose waiting scans were just answered above. The worker threads are woken
    // by the line before this one and see `stopping_`.
    job_done_.notify_all();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

ScanAnswer RecognitionPool::process(std::int64_t account, std::string bytes) {
    // The job is shared because the caller waits on it while a worker thread fills in its answer.
    auto job = std::make_shared<Job>();
    job->account = account;
    job->bytes = std::move(bytes);
    job->arrived = Clock::now();
    std::unique_lock lock(mutex_);
    if (stopping_) return refusal(503, STOPPING, "service stopping");
    // One account may fill at most half of the queue, so others still get in.
    auto& own = queues_[account];
    // The limits are the whole queue and half of it for one account. With a capacity of 64, that
    // is 64 scans in all and 32 for one account; a capacity of 1 still lets an account take the
    // only place.
    if (queued_ >= options_.queue_capacity ||
        own.size() >= std::max<std::size_t>(1, options_.queue_capacity / 2)) {
        // `queues_[account]` above created an empty entry, and it must not stay behind.
        if (own.empty()) queues_.erase(account);
        return refusal(503, QUEUE_FULL, "queue full");
    }
    // An account is in `turn_` exactly once while it has scans waiting.
    if (own.empty()) turn_.push_back(account);
    own.push_back(job);
    ++queued_;
    work_ready_.notify_one();
    // `job_done_` wakes every waiting caller, and each one goes back to sleep until its own job is
    // done.
    job_done_.wait(lock, [&] { return job->done; });
    return std::move(job->answer);
}

std::shared_ptr<RecognitionPool::Job> RecognitionPool::next_eligible() {
    // Accounts take turns. Each may have `per_account_` scans decoded while the workers are
    // all in use by others; while every worker is busy, an account with no scan running
    // gets one of as many extra workers, so that a few accounts' slow scans never hold up
    // everybody else.
    for (auto it = turn_.begin(); it != turn_.end(); ++it) {
        // Example with 4 workers and `per_account_` 2: with 3 scans running, an account that
        // already has 2 must wait unless it is the only one queued. With 4 running, only an
        // account that has none may start, up to 8 in all.
        const auto running = running_.count(*it) ? running_.at(*it) : 0;
        const bool may = running_total_ < worker_count_
                             ? running < per_account_ || static_cast<int>(turn_.size()) == 1
                             : running_total_ < 2 * worker_count_ && running == 0;
        if (!may) continue;
        const std::int64_t account = *it;
        auto& jobs = queues_[account];
        auto job = jobs.front();
        jobs.pop_front();
        --queued_;
        // The iterator is not used after this erase, because the function returns straight away.
        turn_.erase(it);
        if (jobs.empty())
            queues_.erase(account);
        else
            turn_.push_back(account);  // its next scan comes after the other accounts'
        return job;
    }
    return nullptr;
}

std::shared_ptr<RecognitionPool::Job> RecognitionPool::take_job(
    std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<Job> job;
    // next_eligible removes the job it picks, and it does so only when the predicate is about to
    // return true.
    work_ready_.wait(lock, [&] {
        if (stopping_) return true;
        job = next_eligible();
        return job != nullptr;
    });
    if (job) {
        ++running_[job->account];
        ++running_total_;
        // A scan nobody else waits for reads on the cores the others leave free; the next
        // scan to come gets one thread, so the total stays bounded.
        job->threads = queued_ == 0 ? std::max(1, thread_limit_ - threads_running_) : 1;
        threads_running_ += job->threads;
    }
    return job;
}

void RecognitionPool::work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto job = take_job(lock);
        if (!job) break;
        // The lock is released while the child runs, so that other scans can be queued and taken.
        lock.unlock();
        ScanAnswer answer = run(*job);
        lock.lock();
        // The entry is erased at zero so that `running_.count` in next_eligible only finds
        // accounts that have a scan running.
        if (--running_[job->account] == 0) running_.erase(job->account);
        --running_total_;
        threads_running_ -= job->threads;
        job->answer = std::move(answer);
        job->done = true;
        job_done_.notify_all();
        // A freed account slot may make a waiting scan eligible for another worker.
        work_ready_.notify_all();
    }
}

ScanAnswer RecognitionPool::run(const Job& job) {
    const auto start = Clock::now();
    const auto answer_by = job.arrived + options_.answer_within;
    // A scan with less than 2 s left before its answer is due is refused without being started.
    // With the default 230 s, a scan that waited 229 s is refused.
    if (answer_by - start < std::chrono::seconds(2))
        return refusal(503, QUEUE_TOO_SLOW, "waited too long in the queue");
    std::vector<std::string> command = command_;
    command.push_back("threads=" + std::to_string(job.threads));
    ChildLimits limits;
    limits.memory_bytes = options_.memory_bytes;
    // Processor time counts every thread's.
    limits.cpu_time = (options_.scan_deadline + std::chrono::seconds(5)) * job.threads;
    // The deadline is the scan deadline or the time the upload must be answered, whichever comes
    // first.
    limits.kill_at = std::min(start + options_.scan_deadline, answer_by);
    limits.yield_after = std::chrono::seconds(5);
    ChildRun child = run_child(command, job.bytes, limits, stopping_);
    // Killed from outside: not the scan's fault, so once more on a fresh worker within the
    // same deadline.
    if (child.end == ChildEnd::killed && Clock::now() + std::chrono::seconds(2) < limits.kill_at)
        child = run_child(command, job.bytes, limits, stopping_);
    return answer_from(job, child,
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
}

ScanAnswer RecognitionPool::answer_from(const Job& job, const ChildRun& child,
                                        std::chrono::milliseconds took) const {
    const std::string size = std::to_string(job.bytes.size()) + " bytes, ";
    const std::string ms = std::to_string(took.count()) + " ms";
    switch (child.end) {
        case ChildEnd::cancelled:
            return refusal(503, STOPPING, "service stopping");
        case ChildEnd::not_started:
            return refusal(500, INTERNAL, "worker did not start");
        case ChildEnd::deadline:
            return refusal(422,
                           "Скан не удалось прочитать: разбор не уложился в " +
                               std::to_string(options_.scan_deadline.count()) + " с и был прерван.",
                           size + "worker killed at the deadline, " + ms);
        case ChildEnd::killed:
            return refusal(503, KILLED, size + "worker killed from outside twice, " + ms);
        case ChildEnd::crashed:
        // Output over the limit is answered as a failed read, the same as a crash.
        case ChildEnd::output_too_big:
            return refusal(422, CRASHED, size + "worker crashed, " + ms);
        case ChildEnd::exited:
            break;
    }
    // This exit code comes from run_recognition_worker catching bad_alloc. `>> 20` gives MiB, so
    // the default 2048 << 20 bytes shows as 2048.
    if (child.exit_code == WORKER_OUT_OF_MEMORY)
        return refusal(422,
                       "Скан не удалось прочитать: разбору не хватило памяти (предел " +
                           std::to_string(options_.memory_bytes >> 20) + " МиБ).",
                       size + "worker out of memory, " + ms);
    // A nonzero exit code, or output that is not a valid report, leads to the same refusal, with
    // the exit code in the note.
    const auto result = child.exit_code == 0 ? parse_result(child.output) : std::nullopt;
    if (!result)
        return refusal(422, CRASHED,
                       size + "worker exit " + std::to_string(child.exit_code) + ", " + ms);
    const std::string note =
        size + std::to_string(result->pages) + " pages, " + std::to_string(result->rows.size()) +
        " rows, " + std::to_string(result->unparsed_blocks) + " unparsed, " + ms +
        (result->readable ? "" : ", unreadable") + (result->cut_short ? ", limits reached" : "");
    // A non-empty `incomplete` text from the worker becomes the 422 detail, even though rows were
    // read.
    if (!result->incomplete.empty()) return refusal(422, result->incomplete, note);
    return {200,
            json{{"rows", result->rows},
                 {"unparsed_blocks", result->unparsed_blocks},
                 {"pages", result->pages}},
            note};
}

}  // namespace kalvido::server
