// Which peers are trusted balancers, and the client a request really comes from: the peer
// itself, or, behind a trusted balancer, the address that balancer wrote into
// "X-Forwarded-For". Nothing a client writes there counts unless a trusted balancer
// stands between it and the service.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvido::server {

class TrustedProxies {
public:
    TrustedProxies() = default;
    // "ADDR[,ADDR…]": IPv4 or IPv6 addresses, each optionally with a "/prefix" for a range.
    // Empty text trusts nobody. Throws std::invalid_argument naming the entry it cannot read.
    static TrustedProxies parse(const std::string& list);

    bool empty() const { return ranges_.empty(); }
    // Whether the numeric address is one of the trusted ones (an IPv4 address written as
    // IPv6, "::ffff:a.b.c.d", counts as the IPv4 address).
    bool contains(const std::string& address) const;

private:
    struct Range {
        std::array<std::uint8_t, 16> bytes{};  // IPv4 in the IPv4-mapped IPv6 form
        int prefix = 128;
    };
    std::vector<Range> ranges_;
};

// The address in its canonical numeric form ("::1", "10.0.0.5"; "::ffff:10.0.0.5" as
// "10.0.0.5"; brackets around IPv6 taken off); nothing when it is no address.
std::optional<std::string> canonical_address(const std::string& text);

// The client of a request from `peer` carrying the "X-Forwarded-For" header values
// `forwarded_for`, in the order they came. When the peer is a trusted balancer, the
// entries are read from the right (the right-most is what that balancer added), skipping
// further trusted balancers; the first other address is the client. When the peer is not
// trusted, or the header is missing or unreadable at that entry, the client is the peer.
std::string forwarded_client(const std::string& peer, const std::vector<std::string>& forwarded_for,
                             const TrustedProxies& trusted);

}  // namespace kalvido::server
