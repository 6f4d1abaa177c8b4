// System look-ups behind the settings store's folders: the executable's folder,
// the user's home folder and Windows' APPDATA. One implementation per system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kalvido::config::platform {

// Folder holding the running executable; the current folder when the system cannot say.
std::filesystem::path executable_dir();

// The system's idea of the user's home folder (HOME or the password database on POSIX,
// USERPROFILE or the profile folder on Windows); empty when none can be found.
std::filesystem::path home_dir();

// The APPDATA environment variable as UTF-8 (Windows only; nullopt elsewhere or when unset).
std::optional<std::string> appdata();

}  // namespace kalvido::config::platform
