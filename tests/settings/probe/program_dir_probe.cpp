// Prints where the program directory of this executable is, as the settings store sees it;
// the settings tests copy it into folders of their choosing and run it there.
#include <cstdio>

#include "common/paths.h"
#include "settings/config.h"

int main() {
    const kalvido::config::ProgramDir program = kalvido::config::program_dir();
    // Asking for the path is the first need: the fallback folder appears now.
    const std::filesystem::path path = kalvido::config::base_dir();
    std::printf("%s\n%s\n", program.beside_executable ? "beside" : "documents",
                kalvido::common::path_to_utf8(path).c_str());
    return 0;
}
