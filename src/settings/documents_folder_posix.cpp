// The documents folder on Linux and other POSIX systems: the desktop's user-dirs.dirs.
#if !defined(_WIN32)
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/paths.h"
#include "settings/platform_paths.h"

namespace kalvido::config::platform {

namespace fs = std::filesystem;

namespace {

// XDG_CONFIG_HOME when set and not empty, else ~/.config.
fs::path config_home(const std::string& home) {
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && *value) return fs::path(value);
    return fs::path(home + "/.config");
}

// The value of the last "XDG_DOCUMENTS_DIR=…" line: quotes around it dropped, a leading
// "$HOME" replaced by the home folder, one trailing "/" dropped. Empty when there is none.
std::string documents_entry(const fs::path& file, const std::string& home) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::string result;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("XDG_", 0) != 0) continue;
        // The key runs to the last "_DIR=" of the line.
        const std::size_t marker = line.rfind("_DIR=");
        if (marker == std::string::npos || marker < 4) continue;
        if (line.compare(4, marker - 4, "DOCUMENTS") != 0) continue;
        std::string value = line.substr(marker + 5);
        if (value.size() > 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (value.size() > 1 && value.back() == '/') value.pop_back();
        result = value;
    }
    return result;
}

}  // namespace

fs::path documents_dir() {
    std::string home = home_dir().lexically_normal().string();
    if (home.empty()) home = "/";
    if (home.size() > 1 && home.back() == '/') home.pop_back();
#if !defined(__APPLE__)
    const std::string entry = documents_entry(config_home(home) / "user-dirs.dirs", home);
    if (!entry.empty()) return fs::path(entry);
#endif
    return fs::path(home + "/Documents");
}

}  // namespace kalvido::config::platform
#endif
