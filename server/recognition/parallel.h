// Work shared out over a few threads of one recognition call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

namespace kalvido::server {

// Processor time, in nanoseconds, that the threads of every share_out() so far spent beyond
// the busiest thread of each call: a reading's processor time less this is how long it takes
// on as many free cores as it had threads (what the benchmark reports on a busy machine).
inline std::atomic<std::int64_t> time_beside_busiest_ns{0};

// Processor time of the calling thread in nanoseconds; 0 where the system does not tell.
inline std::int64_t thread_time_ns() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0)
        return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
#endif
    return 0;
}

// Calls `work(i)` for every i in [0, count) on up to `threads` threads (the caller's one
// among them), each taking the next index as it becomes free; returns when all are done.
// `work` must be safe to call side by side.
template <typename Work>
void share_out(int count, int threads, const Work& work) {
    const int helpers = std::min(std::max(1, threads), count) - 1;
    std::atomic<int> next{0};
    std::vector<std::int64_t> spent(static_cast<std::size_t>(std::max(0, helpers)) + 1, 0);
    const auto loop = [&](std::size_t t) {
        const std::int64_t start = thread_time_ns();
        for (int i = next++; i < count; i = next++) work(i);
        spent[t] = thread_time_ns() - start;
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(std::max(0, helpers)));
    for (int t = 0; t < helpers; ++t) pool.emplace_back(loop, static_cast<std::size_t>(t) + 1);
    loop(0);
    for (std::thread& t : pool) t.join();
    if (helpers > 0) {
        std::int64_t total = 0;
        for (const std::int64_t s : spent) total += s;
        time_beside_busiest_ns += total - *std::max_element(spent.begin(), spent.end());
    }
}

}  // namespace kalvido::server
