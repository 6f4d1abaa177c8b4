// Whole-file replacement that never leaves a half-written file behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace kalvido::common {

// Fails with std::system_error(permission_denied) when the file exists and cannot be
// opened for writing (held open by another program, write-protected). Opens without
// truncating, so nothing is changed.
void check_writable(const std::filesystem::path& target);

// Writes bytes to a new file in the target's folder, flushes it to disk and renames it
// over the target. A failure leaves the previous file as it was and removes the new one.
// Calls check_writable first. Throws std::system_error naming the path.
void replace_atomically(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file; throws std::system_error naming the path.
std::string read_all(const std::filesystem::path& path);

// Appends bytes in a single write; creates the file when missing.
void append_all(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kalvido::common
