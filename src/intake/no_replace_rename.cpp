// Exclusive rename: renameat2(RENAME_NOREPLACE) on Linux, renamex_np(RENAME_EXCL) on macOS,
// MoveFileExW without the replace flag on Windows, and two fallbacks for file systems
// (network shares, FAT) that lack the exclusive form.
#include "intake/no_replace_rename.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#endif

namespace kalvido::folder_watch {

#ifdef _WIN32

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS;
    // without MOVEFILE_COPY_ALLOWED the move stays a rename within the volume.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        return std::make_error_code(std::errc::file_exists);
    }
    return std::error_code(static_cast<int>(code), std::system_category());
}

#else

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// The exclusive rename of the system, or ENOSYS where there is none.
int exclusive_rename(const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1 /* RENAME_NOREPLACE */));
#elif defined(__APPLE__)
    return ::renamex_np(from, to, RENAME_EXCL);
#else
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

bool unsupported(int code) {
    return code == EINVAL || code == ENOSYS || code == ENOTSUP || code == EOPNOTSUPP;
}

}  // namespace

namespace detail {

std::error_code rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    // link() refuses an existing target, so the name is claimed atomically.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    if (::unlink(from.c_str()) != 0) {
        const auto error = last_error();
        ::unlink(to.c_str());  // leave the file under its old name only
        return error;
    }
    return {};
}

std::error_code rename_by_placeholder(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    // Claim the target name with an empty file of our own, then rename over that file only.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const auto error = last_error();
        ::unlink(to.c_str());
        return error;
    }
    return {};
}

}  // namespace detail

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    if (exclusive_rename(from.c_str(), to.c_str()) == 0) return {};
    if (!unsupported(errno)) return last_error();
    const auto linked = detail::rename_by_link(from, to);
    if (!linked) return {};
    // File systems without hard links (FAT, some network shares) report EPERM or ENOTSUP.
    const int code = linked.value();
    if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP && code != ENOSYS) return linked;
    return detail::rename_by_placeholder(from, to);
}

#endif

}  // namespace kalvido::folder_watch
