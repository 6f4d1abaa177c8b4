// Paths as UTF-8 text and back, and "~" for the home folder, alike on every system.
#pragma once

#include <filesystem>
#include <string>

namespace kalvido::common {

// The path as UTF-8 text (on Windows converted from UTF-16), for messages and settings.
std::string path_to_utf8(const std::filesystem::path& path);

// The path that UTF-8 text names.
std::filesystem::path path_from_utf8(const std::string& text);

// "~" alone, or "~" followed by a separator ("/", and on Windows also "\"), stands for
// `home`; any other text is taken as it is ("~user" and "a~b" included).
std::filesystem::path expand_home(const std::string& text, const std::filesystem::path& home);

}  // namespace kalvido::common
