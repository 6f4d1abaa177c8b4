// Renaming a file within one volume without ever replacing an existing target.
#pragma once

#include <filesystem>
#include <system_error>

namespace kalvido::folder_watch {

// Moves `from` to `to` atomically unless `to` already exists, in which case nothing changes
// and the result is errc::file_exists. Other failures give the system's error code.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

namespace detail {
// The fallbacks for file systems without an exclusive rename; public so tests can force them.
#ifndef _WIN32
std::error_code rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to);
std::error_code rename_by_placeholder(const std::filesystem::path& from,
                                      const std::filesystem::path& to);
#endif
}  // namespace detail

}  // namespace kalvido::folder_watch
