// Lower-casing of file names by the system, as Windows compares names.
#if defined(_WIN32)
#include <windows.h>

#include <string>

#include "common/paths.h"
#include "intake/name_order.h"

namespace kalvido::folder_watch {

// Gets the UTF-16 and the lowered lengths first, then fills buffers of those sizes; whenever a
// step reports zero or less, the input comes back unchanged rather than a partial result.
std::string lower_unicode(const std::string& text) {
    if (text.empty()) return text;
    // UTF-8 to UTF-16, bytes that are not UTF-8 as U+FFFD.
    const int wide_length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wide_length <= 0) return text;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        wide_length);

    // Linguistic casing follows the user's language instead of the file system's fixed table.
    const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
    // A null buffer with size zero makes the call return only the length it needs.
    const int lowered_length = LCMapStringEx(LOCALE_NAME_USER_DEFAULT, flags, wide.data(),
                                             wide_length, nullptr, 0, nullptr, nullptr, 0);
    if (lowered_length <= 0) return text;
    std::wstring lowered(static_cast<std::size_t>(lowered_length), L'\0');
    if (LCMapStringEx(LOCALE_NAME_USER_DEFAULT, flags, wide.data(), wide_length, lowered.data(),
                      lowered_length, nullptr, nullptr, 0) <= 0) {
        return text;
    }
    // The lowered UTF-16 is turned back into UTF-8 through a path.
    return common::path_to_utf8(std::filesystem::path(lowered));
}

}  // namespace kalvido::folder_watch
#endif
