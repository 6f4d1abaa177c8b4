// Registry of recorded receipts: an append-only text file of ФН:ФД keys and its set in memory.
#include "processing/seen_receipts.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "processing/atomic_file.h"
#include "processing/channels.h"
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

// Decodes the code point that starts at text[at]; returns its length in bytes, 0 if the
// bytes there are not well-formed UTF-8 (overlong forms and surrogates included).
size_t utf8_sequence(std::string_view text, size_t at, char32_t& code_point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

// Offset of the first byte that is not well-formed UTF-8, or npos.
size_t first_invalid_utf8(std::string_view text) {
    char32_t ignored = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8_sequence(text, at, ignored);
        if (length == 0) return at;
        at += length;
    }
    return std::string_view::npos;
}

// White space as Unicode defines it, so that a no-break space copied in by hand trims too.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    char32_t c = 0;
    while (!text.empty()) {
        const size_t length = utf8_sequence(text, 0, c);
        if (length == 0 || !is_space(c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const size_t length = utf8_sequence(text, start, c);
        if (length != text.size() - start || !is_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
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
            return std::string(trim(value.get_ref<const std::string&>()));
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

std::string path_text(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

const char* line_end() {
    return config::current_platform() == config::Platform::Windows ? "\r\n" : "\n";
}

// The registry file, read and split; the caller holds registry_mutex.
std::unordered_set<std::string> load_locked() {
    std::string content;
    try {
        content = files::read_all(_path());
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return {};
        pipeline::log().warn("Не удалось прочитать {}: {}", FILE_NAME, error.code().message());
        return {};
    }
    std::string_view text(content);
    // Notepad and the like put a byte-order mark in front; it is not part of the first key.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (const size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
        throw Error(path_text(_path()) + ": содержимое не в кодировке UTF-8 (байт " +
                    std::to_string(bad + 1) + ")");
    }
    std::unordered_set<std::string> keys;
    while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");
        const std::string_view line = trim(text.substr(0, end));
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
    if (!loaded) loaded = load_locked();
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
    return ensure_loaded_locked().count(*row_key) > 0;
}

void remember(const nlohmann::json& row) {
    const auto row_key = key(row);
    if (!row_key) return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& keys = ensure_loaded_locked();
    if (!keys.insert(*row_key).second) return;
    const fs::path path = _path();
    std::string line = ends_mid_line(path) ? line_end() : "";
    line += *row_key;
    line += line_end();
    try {
        files::append_all(path, line);
    } catch (const std::system_error& error) {
        // The key stays in the set: within this run the receipt counts as recorded.
        pipeline::log().warn("Не удалось дописать {}: {}", FILE_NAME, error.code().message());
    }
}

fs::path _path() {
    return config::base_dir() / fs::u8path(FILE_NAME);
}

std::unordered_set<std::string> _load() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    return load_locked();
}

void _reset_for_tests() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    loaded.reset();
}

}  // namespace kalvido::seen_receipts
