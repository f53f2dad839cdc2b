/*
 * Turns a connection's target into what routing matches. normalize_target refuses names with
 * control characters and rewrites a name that parses as a numeric host into that address. It then
 * refuses IPv6 and passes the rest through unfake_target. unfake_target swaps a fake-range IPv4
 * address for the name the split-DNS pool reverse-maps it to. route_host then gives routing either
 * the name or the address.
 */
#include "session/target.hpp"

#include <algorithm>

#include "base/numeric_host.hpp"
#include "gameboost/payload_shapes.hpp"

namespace zelp::session {

namespace {

base::IpAddr address_of(const tqrdx::TargetAddr& t) {
    // Only address kinds reach here: IPv4 uses the first four bytes of ip, and any other kind is
    // read as a full IPv6 address.
    if (t.kind == tqrdx::TargetAddr::Kind::Ipv4)
        return base::IpAddr::v4({t.ip[0], t.ip[1], t.ip[2], t.ip[3]});
    return base::IpAddr::v6(t.ip);
}

}  // namespace

bool has_control_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char ch) {
        // The cast keeps bytes of 0x80 and up from counting as negative. Tab (0x09) and DEL are
        // caught, while space (0x20) is not.
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

std::optional<tqrdx::TargetAddr> unfake_target(const split_dns::SplitDnsState* split_dns,
                                               const tqrdx::TargetAddr& target) {
    // Domain and IPv6 targets pass unchanged, since only IPv4 addresses are handed out as fakes.
    if (target.kind != tqrdx::TargetAddr::Kind::Ipv4) return target;
    base::IpAddr ip = address_of(target);
    if (!gameboost::is_fake_ip_range(ip)) return target;
    // Without split-DNS state a fake address has no name, so the result is nothing.
    auto name = split_dns ? split_dns->pool->reverse_lookup(ip) : std::nullopt;
    if (!name) return std::nullopt;
    return tqrdx::TargetAddr::from_domain(std::move(*name), target.port);
}

tl::expected<tqrdx::TargetAddr, TargetRefusal> normalize_target(const split_dns::SplitDnsState* split_dns,
                                                                tqrdx::TargetAddr target) {
    if (target.kind == tqrdx::TargetAddr::Kind::Domain) {
        if (has_control_character(target.domain)) return tl::unexpected(TargetRefusal::ControlCharacter);
        // A numeric name becomes an IP target with the same port and then meets the checks below
        // like any address.
        if (auto ip = base::numeric_host_address(target.domain))
            target = tqrdx::TargetAddr::from_ip(*ip, target.port);
    }
    // This comes after the conversion, so a name written as an IPv6 address is refused as well.
    if (target.kind == tqrdx::TargetAddr::Kind::Ipv6) return tl::unexpected(TargetRefusal::Ipv6);
    // A converted numeric name that falls in the fake range is unfaked like a literal address.
    auto unfaked = unfake_target(split_dns, target);
    if (!unfaked) return tl::unexpected(TargetRefusal::UnmappedFakeAddress);
    return std::move(*unfaked);
}

routing::RouteHost route_host(const tqrdx::TargetAddr& target) {
    if (target.kind == tqrdx::TargetAddr::Kind::Domain) return routing::RouteHost(target.domain);
    return routing::RouteHost(address_of(target));
}

}  // namespace zelp::session
