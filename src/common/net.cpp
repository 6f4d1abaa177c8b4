// Whether a host name or address stays on this machine.
#include "common/net.h"

#include "common/text.h"

namespace kalvido::common {

namespace {

// One part of a dotted quad: 1 to 3 decimal digits, at most 255.
bool quad_part(const std::string& text, std::size_t from, std::size_t to, unsigned& value) {
    if (to <= from || to - from > 3) return false;
    value = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value <= 255;
}

}  // namespace

bool is_loopback_host(const std::string& host_in) {
    const std::string host = ascii_lower(host_in);
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    unsigned parts[4] = {};
    std::size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = i < 3 ? host.find('.', from) : host.size();
        if (dot == std::string::npos || !quad_part(host, from, dot, parts[i])) return false;
        from = dot + 1;
    }
    return parts[0] == 127;
}

}  // namespace kalvido::common
