// The documents folder on Windows: the known folder Documents (moved or redirected too).
#if defined(_WIN32)
#include <windows.h>

#include <knownfolders.h>

#include "settings/platform_paths.h"

namespace kalvido::config::platform {

namespace fs = std::filesystem;

fs::path documents_dir() {
    const fs::path result = known_folder(FOLDERID_Documents);
    if (!result.empty()) return result;
    return home_dir() / L"Documents";
}

}  // namespace kalvido::config::platform
#endif
