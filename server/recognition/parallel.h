// Work shared out over a few threads of one recognition call.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kalvido::server {

// Calls `work(i)` for every i in [0, count) on up to `threads` threads (the caller's one
// among them), each taking the next index as it becomes free; returns when all are done.
// `work` must be safe to call side by side.
template <typename Work>
void share_out(int count, int threads, const Work& work) {
    const int helpers = std::min(std::max(1, threads), count) - 1;
    std::atomic<int> next{0};
    const auto loop = [&] {
        for (int i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(std::max(0, helpers)));
    for (int t = 0; t < helpers; ++t) pool.emplace_back(loop);
    loop();
    for (std::thread& t : pool) t.join();
}

}  // namespace kalvido::server
