// The inter-process lock file: one holder at a time, a bounded wait, and a holder that gives
// up when told to.
#include "common/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace kalvido::common {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, OneHolderAtATimeAndTheWaitIsBounded) {
    kalvido::testing::TempDir dir;
    const auto file = dir.path() / "Чеки.lock";
    FileLock first;
    ASSERT_EQ(first.lock(file, 0ms), FileLock::Result::Locked);

    FileLock second;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(second.lock(file, 200ms), FileLock::Result::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.lock(file, 10s, [] { return true; }), FileLock::Result::Busy)
        << "gives up when told, long before the wait is over";

    // Released while the other waits: it gets the lock.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        first.unlock();
    });
    EXPECT_EQ(second.lock(file, 10s), FileLock::Result::Locked);
    releaser.join();
    EXPECT_TRUE(second.held());
}

TEST(FileLock, AFolderThatCannotHoldTheFileFails) {
    kalvido::testing::TempDir dir;
    FileLock lock;
    EXPECT_THROW(lock.lock(dir.path() / "нет" / "Чеки.lock", 0ms), std::system_error);
}

}  // namespace
}  // namespace kalvido::common
