// Whether a host name or address stays on this machine.
#pragma once

#include <string>

namespace kalvido::common {

// True for "localhost", "::1" (bare or in brackets, as in a URL) and a dotted quad of
// 127.0.0.0/8 whose four parts are decimal numbers up to 255; case does not matter.
bool is_loopback_host(const std::string& host);

}  // namespace kalvido::common
