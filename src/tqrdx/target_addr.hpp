#pragma once
// Destination of a stream or datagram, and its wire form:
//
//   +------+----------------------+
//   | type | address              |   type 0x01: 4 octets, 0x04: 16 octets,
//   +------+----------------------+   0x03: length byte L (1..255), then L ASCII bytes
//
// The port is not part of the address encoding; each message writes it right after.

#include <array>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "tqrdx/tqrdx_error.hpp"

namespace zelp::tqrdx {

struct TargetAddr {
    enum class Kind : std::uint8_t { Ipv4 = 0x01, Domain = 0x03, Ipv6 = 0x04 };

    Kind kind = Kind::Ipv4;             // which address form
    std::array<std::uint8_t, 16> ip{};  // Ipv4 in the first 4 bytes, Ipv6 in all 16
    std::string domain;                 // Domain only: the name as sent
    std::uint16_t port = 0;             // destination port

    static TargetAddr from_ip(const base::IpAddr& ip, std::uint16_t port);
    static TargetAddr from_domain(std::string name, std::uint16_t port);

    // "1.2.3.4:80", "[::1]:80", "example.com:443".
    std::string to_string() const;
    // The host part without the port.
    std::string host_string() const;

    friend bool operator==(const TargetAddr&, const TargetAddr&) = default;
};

// Appends the type byte and the address (not the port).
tl::expected<void, TqrdxError> encode_address(const TargetAddr& addr, base::Bytes& out);

// Reads a type byte, an address and the port that follows it.
tl::expected<TargetAddr, TqrdxError> decode_address_and_port(base::ByteReader& in);

}  // namespace zelp::tqrdx
