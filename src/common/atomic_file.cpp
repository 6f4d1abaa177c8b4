// Whole-file reads, single-write appends and atomic replacement, POSIX and Windows.
#include "common/atomic_file.h"

#include "common/paths.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace kalvido::common {
namespace {

namespace fs = std::filesystem;

// Every failure becomes a std::system_error whose text is the path in UTF-8, so a caller can
// report which file failed.
[[noreturn]] void fail(std::error_code code, const fs::path& path) {
    throw std::system_error(code, path_to_utf8(path));
}

std::mutex hook_mutex;
std::function<void(const fs::path&)> before_replace;

// Copies the hook under hook_mutex and calls the copy after the lock is released. A hook that
// throws or runs long therefore never holds the mutex, and a concurrent set_before_replace_hook
// cannot change it mid-call.
void run_before_replace(const fs::path& target) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = before_replace;
    }
    if (hook) hook(target);
}

// Builds "<name>.<steady clock count>-<counter>.tmp" in the target's own folder, so "table.csv"
// becomes something like "table.csv.123456789-0.tmp". The atomic counter separates two calls
// within one clock tick. The exclusive create in PendingReplacement rejects any remaining clash
// instead of overwriting it.
fs::path temporary_sibling(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto name = target.filename().native();
    const auto suffix = std::to_string(stamp) + "-" + std::to_string(counter++) + ".tmp";
    return target.parent_path() / (fs::path(name).concat("." + suffix));
}

#ifdef _WIN32

// Sharing, lock and access-denied codes all become the portable permission_denied, so callers test
// one error for a file held open elsewhere. Other codes keep their Windows value in
// system_category.
std::error_code last_error() {
    const DWORD code = GetLastError();
    // A file held open by a spreadsheet program gives a sharing or lock violation.
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
        code == ERROR_ACCESS_DENIED) {
        return std::make_error_code(std::errc::permission_denied);
    }
    return std::error_code(static_cast<int>(code), std::system_category());
}

struct Handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
    }
};

// WriteFile takes a DWORD length, so the bytes go in pieces of at most 1 << 30 each; 2.5 GiB is
// written as 1, 1 and 0.5 GiB. Progress advances by the count WriteFile reports.
void write_whole(HANDLE handle, std::string_view bytes, const fs::path& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr)) {
            fail(last_error(), path);
        }
        done += written;
    }
}

#else

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

struct Handle {
    int value = -1;
    ~Handle() {
        if (value >= 0) ::close(value);
    }
};

// write() may accept fewer bytes than asked, so the loop continues from the count returned. EINTR
// repeats the call, and any other error throws.
void write_whole(int fd, std::string_view bytes, const fs::path& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(last_error(), path);
        }
        done += static_cast<size_t>(written);
    }
}

#endif

}  // namespace

// Opens for writing without truncating and closes again at once. A missing target returns quietly,
// because the replacement will create it.
void check_writable(const fs::path& target) {
#ifdef _WIN32
    Handle handle;
    handle.value = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle.value == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return;
        fail(last_error(), target);
    }
#else
    Handle handle;
    handle.value = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (handle.value < 0) {
        if (errno == ENOENT) return;
        fail(last_error(), target);
    }
#endif
}

// check_writable runs first, so a locked target fails before any temporary exists. temporary_ is
// set only once the exclusive create succeeds, so discard() in the catch removes only a file this
// object made.
PendingReplacement::PendingReplacement(const fs::path& target, std::string_view bytes)
    : target_(target) {
    check_writable(target);
    const fs::path temporary = temporary_sibling(target);
    try {
#ifdef _WIN32
        Handle handle;
        handle.value = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle.value == INVALID_HANDLE_VALUE) fail(last_error(), temporary);
        temporary_ = temporary;
        write_whole(handle.value, bytes, temporary);
        if (!FlushFileBuffers(handle.value)) fail(last_error(), temporary);
#else
        Handle handle;
        handle.value = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (handle.value < 0) fail(last_error(), temporary);
        temporary_ = temporary;
        // Keep the permissions of the file being replaced.
        struct stat info {};
        // When stat fails, for example because the target does not exist yet, the temporary keeps
        // the mode it was created with.
        if (::stat(target.c_str(), &info) == 0) ::fchmod(handle.value, info.st_mode & 07777);
        write_whole(handle.value, bytes, temporary);
        // The content is flushed before commit() renames it, so the name never points at data
        // still in the cache.
        if (::fsync(handle.value) != 0) fail(last_error(), temporary);
#endif
    } catch (...) {
        discard();
        throw;
    }
}

// The moved-from object is left with an empty temporary_ and replaced_ at -1, so its destructor
// neither removes the file nor closes a descriptor.
PendingReplacement::PendingReplacement(PendingReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      replaced_(other.replaced_) {
    other.temporary_.clear();
    other.replaced_ = -1;
}

PendingReplacement& PendingReplacement::operator=(PendingReplacement&& other) noexcept {
    if (this != &other) {
        // Drops this object's own pending file and held descriptor before taking over the other's.
        discard();
        let_go_of_replaced();
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        replaced_ = other.replaced_;
        other.temporary_.clear();
        other.replaced_ = -1;
    }
    return *this;
}

PendingReplacement::~PendingReplacement() {
    discard();
    let_go_of_replaced();
}

// Only the POSIX commit stores a descriptor here; on Windows the reset is all that happens.
void PendingReplacement::let_go_of_replaced() noexcept {
#ifndef _WIN32
    if (replaced_ >= 0) ::close(replaced_);
#endif
    replaced_ = -1;
}

// Removal errors are ignored because this runs from destructors and catch blocks. Clearing
// temporary_ makes a repeated call do nothing.
void PendingReplacement::discard() noexcept {
    if (temporary_.empty()) return;
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    temporary_.clear();
}

void PendingReplacement::commit() {
    // temporary_ is empty after a commit, a failed commit or a move, so each of these makes a
    // later commit throw.
    if (temporary_.empty()) throw std::logic_error("replacement already done");
    try {
        // The hook runs inside the try, so a hook that throws discards the temporary and leaves
        // the target untouched.
        run_before_replace(target_);
#ifdef _WIN32
        if (!MoveFileExW(temporary_.c_str(), target_.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            fail(last_error(), target_);
        }
#else
        // Held open, the file replaced outlives the rename.
        Handle replaced;
        // A failed open, for example on a target that does not exist yet, leaves value at -1 and
        // is not an error.
        replaced.value = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            // Some network file systems refuse to replace a file that is open.
            if (replaced.value < 0) fail(last_error(), target_);
            ::close(replaced.value);
            replaced.value = -1;
            if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(last_error(), target_);
        }
        // Releases any descriptor already held before taking the new one. The swap moves it into
        // replaced_ and leaves -1 in the local Handle, so the local destructor does not close it.
        let_go_of_replaced();
        std::swap(replaced_, replaced.value);
#endif
    } catch (...) {
        discard();
        throw;
    }
    // Cleared only after the rename succeeded, so the destructor's discard() will not remove the
    // file that now carries the target's name.
    temporary_.clear();
}

void replace_atomically(const fs::path& target, std::string_view bytes) {
    // When commit throws, the temporary object's destructor discards the new file. On success,
    // that destructor closes the replaced file.
    PendingReplacement(target, bytes).commit();
}

std::string read_all(const fs::path& path) {
#ifdef _WIN32
    Handle handle;
    // Shares writing too, so a file another program has open for writing can still be read. The
    // file is read in 64 KiB chunks until a read returns nothing.
    handle.value = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle.value == INVALID_HANDLE_VALUE) fail(last_error(), path);
    std::string data;
    char buffer[1 << 16];
    DWORD got = 0;
    while (true) {
        if (!ReadFile(handle.value, buffer, sizeof buffer, &got, nullptr)) fail(last_error(), path);
        if (got == 0) break;
        data.append(buffer, got);
    }
    return data;
#else
    Handle handle;
    handle.value = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle.value < 0) fail(last_error(), path);
    std::string data;
    struct stat info {};
    // The size from fstat only reserves memory. The loop reads until end of file, so a file that
    // grows, or one reporting size 0, is still read in full.
    if (::fstat(handle.value, &info) == 0 && info.st_size > 0) {
        data.reserve(static_cast<size_t>(info.st_size));
    }
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(handle.value, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(last_error(), path);
        }
        if (got == 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
#endif
}

bool opens_for_reading_alone(const fs::path& path) {
#ifdef _WIN32
    Handle handle;
    // Sharing read only: refused while a writer has the file open.
    handle.value = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle.value != INVALID_HANDLE_VALUE;
#else
    Handle handle;
    handle.value = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return handle.value >= 0;
#endif
}

// OPEN_ALWAYS and O_CREAT create a missing file; FILE_APPEND_DATA and O_APPEND place every write
// at the current end. write_whole may still issue several writes.
void append_all(const fs::path& path, std::string_view bytes) {
#ifdef _WIN32
    Handle handle;
    handle.value = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle.value == INVALID_HANDLE_VALUE) fail(last_error(), path);
    write_whole(handle.value, bytes, path);
#else
    Handle handle;
    handle.value = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (handle.value < 0) fail(last_error(), path);
    write_whole(handle.value, bytes, path);
#endif
}

// Swapped under hook_mutex. A hook already running finishes with the copy run_before_replace took.
void detail::set_before_replace_hook(std::function<void(const fs::path&)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    before_replace = std::move(hook);
}

}  // namespace kalvido::common
