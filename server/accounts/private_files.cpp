// Owner-only files and folders: open(2) and mkdir(2) with their modes on POSIX systems.
#include "accounts/private_files.h"

#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kalvido::server {

#ifndef _WIN32

void write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    // An older file keeps its mode through O_CREAT; close it now.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    const int error = errno;
    if (::close(fd) != 0 || !ok)
        throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(error));
}

void create_private_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) return;
    if (fd < 0 || ::close(fd) != 0)
        throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
}

void make_private_folder(const std::filesystem::path& folder) {
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + folder.string() + ": " + std::strerror(errno));
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

#else

void write_private_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.u8string());
}

void create_private_file(const std::filesystem::path& file) {
    // Appending never cuts a file another process has just filled.
    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) throw std::runtime_error("cannot create " + file.u8string());
}

void make_private_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
}

#endif

}  // namespace kalvido::server
