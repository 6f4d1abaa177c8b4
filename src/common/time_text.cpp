// A moment as text through strftime, in local time or UTC, alike on every system.
#include "common/time_text.h"

#include <array>

namespace kalvido::common {

std::string time_text(std::time_t when, const char* format, Zone zone) {
    std::tm parts{};
#ifdef _WIN32
    if (zone == Zone::Utc) {
        gmtime_s(&parts, &when);
    } else {
        localtime_s(&parts, &when);
    }
#else
    if (zone == Zone::Utc) {
        gmtime_r(&when, &parts);
    } else {
        localtime_r(&when, &parts);
    }
#endif
    std::array<char, 128> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), format, &parts);
    return std::string(text.data(), length);
}

}  // namespace kalvido::common
