// Internals of the settings store that its tests check directly.
#pragma once

#include <filesystem>

#include "settings/config.h"

namespace kalvido::config::detail {

// The earlier settings file: "config.json" in the program directory (read once, then moved).
std::filesystem::path _legacy_path();

// The program-directory rule on its own: the executable's folder when `writable` and the
// folder is not one of the system's program folders, else documents / "Kalvido".
ProgramDir choose_program_dir(const std::filesystem::path& executable_dir, bool writable,
                              const std::filesystem::path& documents);

}  // namespace kalvido::config::detail
