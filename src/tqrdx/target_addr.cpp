/*
 * Builds TargetAddr values, prints them, and converts the address part to and from its wire form:
 * a type byte equal to the Kind value, then 4 or 16 address bytes or a length-prefixed ASCII name.
 * encode_address writes only the address and leaves the port to the caller, while
 * decode_address_and_port also reads the port. Each message therefore writes the port straight
 * after the address.
 */
#include "tqrdx/target_addr.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelp::tqrdx {

TargetAddr TargetAddr::from_ip(const base::IpAddr& ip, std::uint16_t port) {
    TargetAddr a;
    a.kind = ip.is_v4() ? Kind::Ipv4 : Kind::Ipv6;
    a.ip = ip.bytes();
    // Zeroing the unused 12 bytes keeps stale bytes from affecting the defaulted operator== when
    // two IPv4 targets are compared.
    if (ip.is_v4()) std::fill(a.ip.begin() + 4, a.ip.end(), 0);
    a.port = port;
    return a;
}

// The name is not checked here; encode_address refuses empty, over-long or non-ASCII names.
TargetAddr TargetAddr::from_domain(std::string name, std::uint16_t port) {
    TargetAddr a;
    a.kind = Kind::Domain;
    a.domain = std::move(name);
    a.port = port;
    return a;
}

std::string TargetAddr::host_string() const {
    switch (kind) {
        case Kind::Ipv4:
            return base::IpAddr::v4({ip[0], ip[1], ip[2], ip[3]}).to_string();
        case Kind::Ipv6:
            return base::IpAddr::v6(ip).to_string();
        case Kind::Domain:
            return domain;
    }
    // Reached only for a kind value outside the enum.
    return {};
}

std::string TargetAddr::to_string() const {
    // IPv6 hosts are bracketed so the port's colon stays unambiguous, as in "[::1]:80".
    if (kind == Kind::Ipv6) return fmt::format("[{}]:{}", host_string(), port);
    return fmt::format("{}:{}", host_string(), port);
}

tl::expected<void, TqrdxError> encode_address(const TargetAddr& addr, base::Bytes& out) {
    base::ByteWriter w(out);
    switch (addr.kind) {
        case TargetAddr::Kind::Ipv4:
            w.u8(0x01);
            w.bytes(base::ByteView(addr.ip.data(), 4));
            return {};
        case TargetAddr::Kind::Ipv6:
            w.u8(0x04);
            w.bytes(base::ByteView(addr.ip.data(), 16));
            return {};
        case TargetAddr::Kind::Domain:
            // A domain must be 1 to 255 bytes because its length goes in a single byte; a 300-byte
            // name would not fit.
            if (addr.domain.empty() || addr.domain.size() > 255) {
                return tl::unexpected(TqrdxError(TqrdxError::Kind::InvalidDomainLength));
            }
            if (std::any_of(addr.domain.begin(), addr.domain.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                return tl::unexpected(TqrdxError(TqrdxError::Kind::InvalidDomain));
            }
            w.u8(0x03);
            w.u8(static_cast<std::uint8_t>(addr.domain.size()));
            w.bytes(addr.domain);
            return {};
    }
    // A kind that matches no case, such as one cast from some other byte, is reported with its
    // numeric value.
    return tl::unexpected(
        TqrdxError(TqrdxError::Kind::UnknownAddressType, static_cast<std::size_t>(addr.kind)));
}

tl::expected<TargetAddr, TqrdxError> decode_address_and_port(base::ByteReader& in) {
    constexpr TqrdxError kTruncated(TqrdxError::Kind::Truncated);
    auto type = in.u8();
    if (!type) return tl::unexpected(kTruncated);
    TargetAddr a;
    switch (*type) {
        case 0x01: {
            auto b = in.take(4);
            if (!b) return tl::unexpected(kTruncated);
            a.kind = TargetAddr::Kind::Ipv4;
            std::copy(b->begin(), b->end(), a.ip.begin());
            break;
        }
        case 0x04: {
            auto b = in.take(16);
            if (!b) return tl::unexpected(kTruncated);
            a.kind = TargetAddr::Kind::Ipv6;
            std::copy(b->begin(), b->end(), a.ip.begin());
            break;
        }
        case 0x03: {
            auto len = in.u8();
            if (!len) return tl::unexpected(kTruncated);
            // A zero length byte is refused as a length error rather than read as an empty name.
            if (*len == 0) return tl::unexpected(TqrdxError(TqrdxError::Kind::InvalidDomainLength));
            auto b = in.take(*len);
            if (!b) return tl::unexpected(kTruncated);
            // Only bytes below 0x80 are accepted, the same rule encode_address applies.
            if (std::any_of(b->begin(), b->end(), [](std::uint8_t c) { return c >= 0x80; })) {
                return tl::unexpected(TqrdxError(TqrdxError::Kind::InvalidDomain));
            }
            a.kind = TargetAddr::Kind::Domain;
            a.domain.assign(base::as_chars(*b));
            break;
        }
        default:
            return tl::unexpected(TqrdxError(TqrdxError::Kind::UnknownAddressType, *type));
    }
    auto port = in.u16();
    if (!port) return tl::unexpected(kTruncated);
    a.port = *port;
    return a;
}

}  // namespace zelp::tqrdx
