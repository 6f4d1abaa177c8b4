// An exclusive lock between processes, held on a small file of its own beside what it guards.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace kalvido::common {

// Held from a successful lock() until unlock() or destruction. The lock file is created when
// missing and stays; the lock goes with the process however it ends. Within one process two
// FileLocks on one file exclude each other as well.
class FileLock {
public:
    enum class Result {
        Locked,       // this object holds the lock
        Busy,         // another holder kept it for the whole wait
        Unsupported,  // the file system has no locks (some network shares): go on without
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Tries until `wait` has passed, or `give_up` says so. Throws std::system_error naming
    // the path when the lock file cannot be opened or created.
    Result lock(const std::filesystem::path& file, std::chrono::milliseconds wait,
                const std::function<bool()>& give_up = {});
    void unlock();
    bool held() const { return held_; }

private:
#ifdef _WIN32
    void* handle_ = nullptr;  // valid while held_
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

}  // namespace kalvido::common
