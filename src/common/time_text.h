// A moment as text through strftime, in local time or UTC, alike on every system.
#pragma once

#include <ctime>
#include <string>

namespace kalvido::common {

enum class Zone { Local, Utc };

// strftime of `when` in the given zone; empty when the text would not fit 127 bytes.
std::string time_text(std::time_t when, const char* format, Zone zone);

}  // namespace kalvido::common
