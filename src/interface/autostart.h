// Starting the program when the user logs in: the XDG autostart entry on Linux and other
// free desktops, the per-user Run key on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace kalvido::app::autostart {

// The argument the login start passes: the program then opens minimised to the tray.
inline constexpr const char* ARGUMENT = "--autostart";

// "kalvido.desktop" in the user's autostart folder (beside the configuration folder).
std::filesystem::path desktop_entry_path();

// The entry's text for this executable.
std::string desktop_entry(const std::filesystem::path& executable);

// The command the Run key holds: the quoted executable and ARGUMENT.
std::string run_command(const std::filesystem::path& executable);

// Whether the program starts at login now.
bool enabled();

// Creates or replaces the entry for `executable` (on) or removes it (off; a missing entry
// is no error). Returns the reason when that failed, empty text otherwise.
std::string set_enabled(bool on, const std::filesystem::path& executable);

}  // namespace kalvido::app::autostart
