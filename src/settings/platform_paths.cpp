// System look-ups for the settings store: Windows, macOS and other POSIX systems.
#include "settings/platform_paths.h"

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <shlobj.h>
#else
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#endif

namespace kalvido::config::platform {

namespace fs = std::filesystem;

namespace {

// Returns the current folder, or an empty path when even that cannot be read. The error code is
// dropped, so the callers that use this fallback never throw.
fs::path fallback_dir() {
    std::error_code ignored;
    return fs::current_path(ignored);
}

}  // namespace

#if defined(_WIN32)

fs::path executable_dir() {
    std::vector<wchar_t> buffer(MAX_PATH);
    // GetModuleFileNameW fills the whole buffer when the name does not fit. The loop therefore
    // doubles the buffer from MAX_PATH (260) to 520, 1040 and so on, and accepts only a length
    // strictly below the buffer size. A length of zero means the call failed, and the current
    // folder is returned instead.
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fallback_dir();
        if (length < buffer.size())
            return fs::path(std::wstring(buffer.data(), length)).parent_path();
        buffer.resize(buffer.size() * 2);  // truncated: long path
    }
}

fs::path home_dir() {
    // USERPROFILE is used only when it is set and not empty. Otherwise the profile known folder is
    // used, which is empty when the system names none.
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) {
        return fs::path(profile);
    }
    return known_folder(FOLDERID_Profile);
}

bool is_writable_dir(const fs::path& folder) {
    // Access rights on Windows live in ACLs that no attribute shows: try a file that the
    // system removes again when its handle closes.
    const fs::path probe =
        folder / (L".kalvido-write-test-" + std::to_wstring(GetCurrentProcessId()));
    // The process id in the probe's name keeps two running copies of the program from testing with
    // the same file at once.
    const HANDLE handle =
        CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

fs::path known_folder(const GUID& id) {
    PWSTR known = nullptr;
    fs::path result;
    // The returned string is freed whether or not the call succeeded; CoTaskMemFree accepts a null
    // pointer.
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &known))) result = fs::path(known);
    CoTaskMemFree(known);
    return result;
}

namespace {

// Returns true for root itself and for anything below it. lexically_relative gives "." for the
// same folder, a path starting with ".." for one outside, and an empty path when the two cannot be
// related, such as paths on two different drives. The check is purely lexical, so no links are
// followed.
bool is_inside(const fs::path& folder, const fs::path& root) {
    if (root.empty()) return false;
    const fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != L"..";
}

}  // namespace

// A known folder the system does not name comes back empty, and is_inside then rejects it.
bool is_system_program_dir(const fs::path& folder) {
    return is_inside(folder, known_folder(FOLDERID_ProgramFiles)) ||
           is_inside(folder, known_folder(FOLDERID_ProgramFilesX86)) ||
           is_inside(folder, known_folder(FOLDERID_Windows));
}

std::optional<std::string> appdata() {
    const wchar_t* value = _wgetenv(L"APPDATA");
    // An unset APPDATA gives nullopt, while an empty one gives empty text.
    if (!value) return std::nullopt;
    return fs::path(value).u8string();
}

#else

fs::path executable_dir() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // The first call, with a null buffer and a size of 0, only reports the size needed. canonical
    // then resolves links and ".." so the parent is the real folder; if it fails, the parent of
    // the raw path is used.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fallback_dir();
    std::error_code error;
    const fs::path resolved = fs::canonical(fs::path(buffer.data()), error);
    return error ? fs::path(buffer.data()).parent_path() : resolved.parent_path();
#else
    std::error_code error;
    // On Linux /proc/self/exe is a link to the executable. When it cannot be read, the current
    // folder is used.
    const fs::path target = fs::read_symlink("/proc/self/exe", error);
    if (error || target.empty()) return fallback_dir();
    return target.parent_path();
#endif
}

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // sysconf returns -1 when the system sets no limit, and 16384 bytes are used then. A result of
    // 0 with a null found means there is no entry for this user, and an empty path is returned.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return {};
}

bool is_writable_dir(const fs::path& folder) {
    // Creating a file needs both rights on the folder: write to add the entry, and search (X) to
    // reach it.
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

bool is_system_program_dir(const fs::path& folder) {
    // Where packages install programs; root may write there, but it belongs to the system.
    static const char* const SYSTEM_ROOTS[] = {"/usr", "/bin", "/sbin", "/System", "/Library"};
    // Example: "/usr/local/bin" is "local/bin" relative to "/usr", so it counts as a system
    // folder. "/usrdata" gives "../usrdata", so it does not count.
    const fs::path normal = folder.lexically_normal();
    for (const char* root : SYSTEM_ROOTS) {
        const fs::path relative = normal.lexically_relative(root);
        if (!relative.empty() && *relative.begin() != "..") return true;
    }
    return false;
}

std::optional<std::string> appdata() {
    // There is no APPDATA outside Windows.
    return std::nullopt;
}

#endif

}  // namespace kalvido::config::platform
