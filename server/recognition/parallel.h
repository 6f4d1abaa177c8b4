// Work shared out over a few threads of one recognition call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

namespace kalvido::server {

// Processor time, in nanoseconds, that every outermost share_out() so far spent beyond the
// time it would take on as many free cores as it had threads: a reading's processor time
// less this is how long it takes on that many free cores (what the benchmark reports on a
// busy machine).
inline std::atomic<std::int64_t> time_beside_busiest_ns{0};

namespace parallel_detail {

// What share_out() calls made on this thread, inside another share_out(), added beyond
// the processor time of this thread itself: the work their other threads did, and how much
// longer their busiest thread's chain was than this thread's part.
struct Nested {
    std::int64_t work = 0;
    std::int64_t span = 0;
};
inline thread_local Nested nested;
inline thread_local int depth = 0;

}  // namespace parallel_detail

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
// `work` must be safe to call side by side; it may share out work of its own.
template <typename Work>
void share_out(int count, int threads, const Work& work) {
    namespace pd = parallel_detail;
    const int helpers = std::min(std::max(1, threads), count) - 1;
    std::atomic<int> next{0};
    // Each thread's processor time, and what calls it made inside added (see Nested).
    std::vector<std::int64_t> spent(static_cast<std::size_t>(std::max(0, helpers)) + 1, 0);
    std::vector<pd::Nested> inner(spent.size());
    const auto loop = [&](std::size_t t) {
        const pd::Nested outer = pd::nested;
        pd::nested = {};
        ++pd::depth;
        const std::int64_t start = thread_time_ns();
        for (int i = next++; i < count; i = next++) work(i);
        spent[t] = thread_time_ns() - start;
        --pd::depth;
        inner[t] = pd::nested;
        pd::nested = outer;
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(std::max(0, helpers)));
    for (int t = 0; t < helpers; ++t) pool.emplace_back(loop, static_cast<std::size_t>(t) + 1);
    loop(0);
    for (std::thread& t : pool) t.join();
    std::int64_t total = 0, chain = 0;
    for (std::size_t t = 0; t < spent.size(); ++t) {
        total += spent[t] + inner[t].work;
        chain = std::max(chain, spent[t] + inner[t].span);
    }
    if (pd::depth > 0) {
        // Told to the enclosing call, whose own measure of this thread holds spent[0].
        pd::nested.work += total - spent[0];
        pd::nested.span += chain - spent[0];
    } else {
        // With more threads than cores nested calls share them: the work spread evenly is
        // then the bound. The cores are those `threads` asks for, even where fewer tasks
        // than that came here: one task may share its own work out over them all.
        const std::int64_t cores = std::max(1, threads);
        const std::int64_t on_free_cores = std::max(chain, total / cores);
        time_beside_busiest_ns += total - on_free_cores;
    }
}

// Calls `band(first, end)` for bands of rows that together cover [0, height), shared out
// over up to `threads` threads (a few bands a thread, so that one slow band does not hold
// the rest).
template <typename Band>
void share_bands(int height, int threads, const Band& band) {
    const int bands = std::max(1, std::min(height, std::max(1, threads) * 4));
    share_out(bands, threads, [&](int b) {
        band(static_cast<int>(std::int64_t{height} * b / bands),
             static_cast<int>(std::int64_t{height} * (b + 1) / bands));
    });
}

// Calls `row(y)` for every y in [0, height), in bands of rows as share_bands() makes them.
template <typename Row>
void share_rows(int height, int threads, const Row& row) {
    share_bands(height, threads, [&](int first, int end) {
        for (int y = first; y < end; ++y) row(y);
    });
}

}  // namespace kalvido::server
