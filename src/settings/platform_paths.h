// System look-ups behind the settings store's folders: the executable's folder, the user's
// home and documents folders, Windows' APPDATA, and whether a folder is the user's to write. One
// implementation per system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#if defined(_WIN32)
struct _GUID;
#endif

namespace kalvido::config::platform {

// Folder holding the running executable; the current folder when the system cannot say.
std::filesystem::path executable_dir();

// The system's idea of the user's home folder (HOME or the password database on POSIX,
// USERPROFILE or the profile folder on Windows); empty when none can be found.
std::filesystem::path home_dir();

// True when the current user may create files in the folder.
bool is_writable_dir(const std::filesystem::path& folder);

// True for the folders where the system's package manager or installer puts programs
// (/usr/bin and the like; "Program Files" on Windows): never a place for the user's files,
// even for an administrator who could write there.
bool is_system_program_dir(const std::filesystem::path& folder);

// The user's documents folder as the system names it: on Windows the known folder
// Documents; elsewhere XDG_DOCUMENTS_DIR of the user-dirs.dirs file in XDG_CONFIG_HOME
// (else ~/.config), as the desktop names it ("~/Документы" in a Russian desktop), else
// ~/Documents.
std::filesystem::path documents_dir();

#if defined(_WIN32)
// A known folder of the system by its FOLDERID_…; empty when the system names none.
std::filesystem::path known_folder(const _GUID& id);
#endif

// The APPDATA environment variable as UTF-8 (Windows only; nullopt elsewhere or when unset).
std::optional<std::string> appdata();

}  // namespace kalvido::config::platform
