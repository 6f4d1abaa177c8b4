// Registry of recorded receipts: an append-only text file of ФН:ФД keys and its set in memory.
#include "processing/seen_receipts.h"
#include "processing/seen_receipts_detail.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/atomic_file.h"
#include "common/channels.h"
#include "common/paths.h"
#include "common/text.h"
#include "service/api_client.h"
#include "settings/config.h"

namespace kalvido::seen_receipts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One lock over the set, its loading and the append: an earlier watcher run may still be
// finishing beside a new one.
std::mutex registry_mutex;
std::optional<std::unordered_set<std::string>> loaded;

// What the file looked like when it was last read; a change means someone else wrote it.
struct Stamp {
    bool exists = false;
    std::uintmax_t size = 0;
    fs::file_time_type modified;
    bool operator==(const Stamp& other) const {
        return exists == other.exists && size == other.size && modified == other.modified;
    }
};
Stamp loaded_stamp;

std::function<void()> append_hook;  // guarded by registry_mutex

// Keys of rows already in the table files whose line the file did not take: recorded for
// this process, written at their next remember().
std::unordered_set<std::string> unsaved;

Stamp stamp_of(const fs::path& path) {
    Stamp stamp;
    std::error_code error;
    stamp.size = fs::file_size(path, error);
    if (error) return {};
    stamp.modified = fs::last_write_time(path, error);
    if (error) return {};
    stamp.exists = true;
    return stamp;
}

// A member as key text: absent, null, empty, false and zero are empty; numbers are written
// in decimal digits (a fraction, which no real ФН or ФД has, keeps its JSON form).
std::string member_text(const json& row, const char* name) {
    if (!row.is_object()) return {};
    const auto found = row.find(name);
    if (found == row.end()) return {};
    const json& value = *found;
    switch (value.type()) {
        case json::value_t::null:
            return {};
        case json::value_t::string:
            return std::string(common::trim(value.get_ref<const std::string&>()));
        case json::value_t::boolean:
            return value.get<bool>() ? "true" : "";
        case json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            return number == 0 ? std::string() : std::to_string(number);
        }
        case json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            return number == 0 ? std::string() : std::to_string(number);
        }
        case json::value_t::number_float: {
            const double number = value.get<double>();
            if (number == 0.0) return {};
            if (std::isfinite(number) && std::floor(number) == number) {
                char digits[400];
                std::snprintf(digits, sizeof digits, "%.0f", number);
                return digits;
            }
            return value.dump();
        }
        default:
            return value.dump();
    }
}

const char* line_end() {
    return config::current_platform() == config::Platform::Windows ? "\r\n" : "\n";
}

// The registry file, read and split; the caller holds registry_mutex. A missing file is an
// empty registry; one that cannot be read is not, so the failure goes to the caller.
std::unordered_set<std::string> load_locked() {
    std::string content;
    try {
        content = common::read_all(detail::_path());
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return {};
        throw Unreadable(error.code().message());
    }
    std::string_view text(content);
    // Notepad and the like put a byte-order mark in front; it is not part of the first key.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (const size_t bad = common::first_invalid_utf8(text); bad != std::string_view::npos) {
        throw Unreadable("содержимое не в кодировке UTF-8 (байт " + std::to_string(bad + 1) + ")");
    }
    std::unordered_set<std::string> keys;
    while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");
        const std::string_view line = common::trim(text.substr(0, end));
        if (!line.empty()) keys.emplace(line);
        if (end == std::string_view::npos) break;
        const size_t next = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
                                ? end + 2
                                : end + 1;
        text.remove_prefix(next);
    }
    return keys;
}

std::unordered_set<std::string>& ensure_loaded_locked() {
    // Taken before reading: a change made while reading shows at the next call.
    const Stamp now = stamp_of(detail::_path());
    if (!loaded || !(now == loaded_stamp)) {
        loaded = load_locked();
        loaded_stamp = now;
    }
    return *loaded;
}

// True when the file exists, is not empty and its last byte ends no line: a key appended
// there would merge with the text before it.
bool ends_mid_line(const fs::path& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file || file.tellg() <= 0) return false;
    file.seekg(-1, std::ios::end);
    char last = 0;
    if (!file.get(last)) return false;
    return last != '\n' && last != '\r';
}

}  // namespace

std::optional<std::string> key(const nlohmann::json& row) {
    const std::string fn = member_text(row, "fn");
    const std::string fd = member_text(row, "fd");
    if (fn.empty() || fd.empty()) return std::nullopt;
    return fn + ":" + fd;
}

bool seen_before(const nlohmann::json& row) {
    const auto row_key = key(row);
    if (!row_key) return false;
    std::lock_guard<std::mutex> lock(registry_mutex);
    return ensure_loaded_locked().count(*row_key) > 0 || unsaved.count(*row_key) > 0;
}

void remember(const nlohmann::json& row) {
    const auto row_key = key(row);
    if (!row_key) return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& keys = ensure_loaded_locked();
    if (keys.count(*row_key) > 0) return;
    const fs::path path = detail::_path();
    std::string line = ends_mid_line(path) ? line_end() : "";
    line += *row_key;
    line += line_end();
    try {
        if (append_hook) append_hook();
        common::append_all(path, line);
    } catch (const std::system_error& error) {
        // In the tables already: a repeat of it in this process is skipped, and the caller
        // keeps the row waiting until the line is on disk.
        unsaved.insert(*row_key);
        throw Unwritable(error.code().message());
    }
    keys.insert(*row_key);
    unsaved.erase(*row_key);
    // Our own line alone changed the file: no need to read it again.
    const Stamp now = stamp_of(path);
    if (now.exists && now.size == loaded_stamp.size + line.size()) {
        loaded_stamp = now;
    }
}

namespace detail {

fs::path _path() {
    return config::base_dir() / fs::u8path(FILE_NAME);
}

std::unordered_set<std::string> _load() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    return load_locked();
}

void reset_for_tests() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    loaded.reset();
    loaded_stamp = {};
    unsaved.clear();
}

void set_append_hook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    append_hook = std::move(hook);
}

}  // namespace detail

}  // namespace kalvido::seen_receipts
