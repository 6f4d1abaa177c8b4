// Paths as UTF-8 text and back, and "~" for the home folder, alike on every system.
#include "common/paths.h"

namespace kalvido::common {

namespace fs = std::filesystem;

std::string path_to_utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(const std::string& text) {
    return fs::u8path(text);
}

fs::path expand_home(const std::string& text, const fs::path& home) {
    if (text == "~") return home;
    const bool separator_next =
        text.size() > 1 &&
        (text[1] == '/' || (text[1] == '\\' && fs::path::preferred_separator == '\\'));
    if (text[0] == '~' && separator_next) return home / path_from_utf8(text.substr(2));
    return path_from_utf8(text);
}

}  // namespace kalvido::common
