// Whole-file replacement that never leaves a half-written file behind.
#pragma once

#include <filesystem>
#include <functional>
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

// The first half of replace_atomically(): the new content written and flushed to disk beside
// its target, taking the target's place only at commit(). Several files can so be flushed at
// once and still replace their targets in a chosen order. One never committed is removed.
class PendingReplacement {
public:
    // Calls check_writable, writes and flushes; throws std::system_error naming the path.
    PendingReplacement(const std::filesystem::path& target, std::string_view bytes);
    PendingReplacement(PendingReplacement&& other) noexcept;
    PendingReplacement& operator=(PendingReplacement&& other) noexcept;
    PendingReplacement(const PendingReplacement&) = delete;
    PendingReplacement& operator=(const PendingReplacement&) = delete;
    ~PendingReplacement();

    // Renames the new file over the target; once only. On failure the new file is removed
    // and the target left as it was; throws std::system_error naming the path. Where the
    // system allows, the file replaced stays open until this object is destroyed, and its
    // removal, which can take milliseconds for a large file, happens then rather than in
    // the rename.
    void commit();

private:
    void discard() noexcept;
    void let_go_of_replaced() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty once committed or discarded
    int replaced_ = -1;                // the file replaced, still open
};

// Reads a whole file; throws std::system_error naming the path.
std::string read_all(const std::filesystem::path& path);

// True when the file can be opened for reading while nobody writes to it: on Windows a file
// another program still has open for writing fails with a sharing violation; elsewhere,
// where files are not locked that way, any file that opens for reading.
bool opens_for_reading_alone(const std::filesystem::path& path);

// Appends bytes in a single write; creates the file when missing.
void append_all(const std::filesystem::path& path, std::string_view bytes);

namespace detail {
// Runs in replace_atomically() once the new content is on disk, just before it takes the
// target's place: a test that throws here sees a save cut short at its last moment.
void set_before_replace_hook(std::function<void(const std::filesystem::path& target)> hook);
}  // namespace detail

}  // namespace kalvido::common
