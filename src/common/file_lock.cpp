// An exclusive lock between processes: flock() on POSIX, LockFileEx() on Windows.
#include "common/file_lock.h"

#include <system_error>
#include <thread>

#include "common/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kalvido::common {
namespace {

// Pause between attempts. The deadline is checked only after a failed attempt, so one last try can
// land up to one POLL past `wait`; a `wait` of zero gives exactly one attempt.
constexpr std::chrono::milliseconds POLL{25};

[[noreturn]] void fail(std::error_code code, const std::filesystem::path& path) {
    throw std::system_error(code, path_to_utf8(path));
}

}  // namespace

FileLock::~FileLock() {
    unlock();
}

#ifdef _WIN32

// unlock() first, so relocking releases whatever this object held. Opening with every sharing mode
// lets other processes open the same lock file, and the one-byte lock at offset zero is polled
// rather than awaited so the deadline and give_up are checked.
FileLock::Result FileLock::lock(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                const std::function<bool()>& give_up) {
    unlock();
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        fail(std::error_code(static_cast<int>(GetLastError()), std::system_category()), file);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        OVERLAPPED whole{};
        if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &whole)) {
            handle_ = handle;
            held_ = true;
            return Result::Locked;
        }
        const DWORD code = GetLastError();
        // ERROR_IO_PENDING counts as a held lock and is retried. Any other code closes the handle,
        // then either reports Unsupported with held_ still false, or throws.
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
            CloseHandle(handle);
            if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) {
                return Result::Unsupported;
            }
            fail(std::error_code(static_cast<int>(code), std::system_category()), file);
        }
        if (std::chrono::steady_clock::now() >= deadline || (give_up && give_up())) {
            CloseHandle(handle);
            return Result::Busy;
        }
        std::this_thread::sleep_for(POLL);
    }
}

// A no-op unless held_, so the destructor and repeated calls are harmless. Only the one byte
// locked in lock() is unlocked before the handle closes.
void FileLock::unlock() {
    if (!held_) return;
    OVERLAPPED whole{};
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &whole);
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    held_ = false;
}

#else

// O_CREAT makes the lock file when it is missing, and nothing here removes it. LOCK_NB makes each
// attempt return at once, so the loop can poll.
FileLock::Result FileLock::lock(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                const std::function<bool()>& give_up) {
    unlock();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail(std::error_code(errno, std::generic_category()), file);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        // flock() locks belong to the open file, so two opens in one process exclude too.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            held_ = true;
            return Result::Locked;
        }
        const int code = errno;
        // EINTR is retried like a lock held elsewhere. ENOLCK, EOPNOTSUPP and ENOSYS mean the file
        // system cannot lock, and any other error throws after closing the descriptor.
        if (code != EWOULDBLOCK && code != EINTR) {
            ::close(fd);
            if (code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS) return Result::Unsupported;
            fail(std::error_code(code, std::generic_category()), file);
        }
        if (std::chrono::steady_clock::now() >= deadline || (give_up && give_up())) {
            ::close(fd);
            return Result::Busy;
        }
        std::this_thread::sleep_for(POLL);
    }
}

// Does nothing unless held_. Closing the descriptor after LOCK_UN frees fd_ for the next lock().
void FileLock::unlock() {
    if (!held_) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    held_ = false;
}

#endif

}  // namespace kalvido::common
