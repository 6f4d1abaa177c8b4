// Trusted balancers and the client address behind them.
#include "http/client_address.h"

#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "common/text.h"

namespace kalvido::server {
namespace {

// The address as 16 bytes, IPv4 mapped into IPv6 (::ffff:a.b.c.d), so that both forms of
// one IPv4 address compare equal.
std::optional<std::array<std::uint8_t, 16>> address_bytes(std::string text) {
    // Brackets are taken off only when something lies between them, so "[::1]" reads as "::1"
    // while "[]" stays as it is and fails both parses below.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::array<std::uint8_t, 16> bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    // Text without a colon cannot be IPv6, so the second parse is tried only when there is one.
    if (text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

// True when the first twelve bytes are ten zeros followed by 0xFF 0xFF, which is the form
// address_bytes gives every IPv4 address.
bool is_mapped_v4(const std::array<std::uint8_t, 16>& bytes) {
    static const std::uint8_t PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(bytes.data(), PREFIX, 12) == 0;
}

// The comma-separated entries of all values, left to right, trimmed.
std::vector<std::string> entries(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const auto& value : values) {
        std::size_t start = 0;
        // The `<=` yields an entry after a trailing comma and one empty entry for an empty value:
        // "a," gives "a" and "".
        while (start <= value.size()) {
            const auto comma = std::min(value.find(',', start), value.size());
            out.emplace_back(common::trim(value.substr(start, comma - start)));
            start = comma + 1;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> canonical_address(const std::string& text) {
    const auto bytes = address_bytes(text);
    if (!bytes) return std::nullopt;
    char out[INET6_ADDRSTRLEN] = "";
    if (is_mapped_v4(*bytes))
        inet_ntop(AF_INET, bytes->data() + 12, out, sizeof out);
    else
        inet_ntop(AF_INET6, bytes->data(), out, sizeof out);
    return std::string(out);
}

TrustedProxies TrustedProxies::parse(const std::string& list) {
    TrustedProxies trusted;
    for (const auto& entry : entries({list})) {
        // An empty entry is skipped only when the whole list is blank; "a,,b" still reaches the
        // parse with an empty entry and throws.
        if (entry.empty() && list.find_first_not_of(" \t") == std::string::npos) continue;
        const auto slash = entry.find('/');
        const auto bytes = address_bytes(entry.substr(0, slash));
        Range range;
        bool ok = bytes.has_value();
        if (ok) {
            range.bytes = *bytes;
            const bool v4 = is_mapped_v4(*bytes) && entry.find(':') == std::string::npos;
            const int longest = v4 ? 32 : 128;
            int prefix = longest;
            if (slash != std::string::npos) {
                const std::string digits = entry.substr(slash + 1);
                // With one to three plain digits, std::stoi can neither throw nor overflow.
                ok = !digits.empty() && digits.size() <= 3 &&
                     digits.find_first_not_of("0123456789") == std::string::npos &&
                     std::stoi(digits) <= longest;
                if (ok) prefix = std::stoi(digits);
            }
            range.prefix = v4 ? prefix + 96 : prefix;
        }
        if (!ok)
            throw std::invalid_argument("trusted-proxy: \"" + entry +
                                        "\" is not an IP address or address/prefix");
        trusted.ranges_.push_back(range);
    }
    return trusted;
}

bool TrustedProxies::contains(const std::string& address) const {
    const auto bytes = address_bytes(address);
    if (!bytes) return false;
    for (const auto& range : ranges_) {
        int bits = range.prefix;
        std::size_t i = 0;
        // Whole bytes are compared first; a mismatch breaks out with bits still at 8 or more,
        // which the next line treats as no match.
        for (; bits >= 8; bits -= 8, ++i)
            if ((*bytes)[i] != range.bytes[i]) break;
        if (bits >= 8) continue;
        const auto mask = static_cast<std::uint8_t>(0xFF00 >> bits);
        // A full match such as /128 leaves bits at 0 with i at 16, and the bits == 0 test comes
        // first so byte 16 is never read. Otherwise the mask keeps the top bits: for 4 bits,
        // 0xFF00 >> 4 is 0xFF0, which truncates to 0xF0.
        if (bits == 0 || ((*bytes)[i] & mask) == (range.bytes[i] & mask)) return true;
    }
    return false;
}

std::string forwarded_client(const std::string& peer, const std::vector<std::string>& forwarded_for,
                             const TrustedProxies& trusted) {
    if (forwarded_for.empty() || !trusted.contains(peer)) return peer;
    std::string client = peer;
    const auto hops = entries(forwarded_for);
    // Hops are walked right to left, passing over trusted ones; if every hop is trusted, the
    // left-most one is returned.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        const auto address = canonical_address(*it);
        // An entry that is no address was not written by a balancer we trust: the last
        // trusted hop is as far as the chain can be believed.
        if (!address) return client;
        client = *address;
        if (!trusted.contains(client)) return client;
    }
    return client;
}

}  // namespace kalvido::server
