#pragma once
// IP addresses and socket addresses with strict textual forms: the forms configuration files and
// diagnostics use. Parsing accepts exactly the canonical grammars (dotted quad without leading zeros,
// RFC 4291 text for IPv6, "[v6]:port"); display follows RFC 5952.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelp::base {

class IpAddr {
  public:
    using V4Bytes = std::array<std::uint8_t, 4>;
    using V6Bytes = std::array<std::uint8_t, 16>;

    IpAddr() = default;  // 0.0.0.0
    static IpAddr v4(V4Bytes bytes);
    static IpAddr v6(V6Bytes bytes);

    bool is_v4() const { return !is_v6_; }
    bool is_v6() const { return is_v6_; }
    // The first 4 bytes are meaningful for IPv4.
    const V6Bytes& bytes() const { return bytes_; }
    V4Bytes v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

    // 127.0.0.0/8 for IPv4, exactly ::1 for IPv6.
    bool is_loopback() const;

    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

  private:
    bool is_v6_ = false;  // address family
    V6Bytes bytes_{};     // network byte order; IPv4 uses the first four bytes
};

class SocketAddr {
  public:
    SocketAddr() = default;
    SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t scope_id = 0)
        : ip_(ip), port_(port), scope_id_(scope_id) {}

    const IpAddr& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t scope_id() const { return scope_id_; }

    // "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80".
    std::string to_string() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

  private:
    IpAddr ip_;                   // host part
    std::uint16_t port_ = 0;      // port in host byte order
    std::uint32_t scope_id_ = 0;  // IPv6 zone index, 0 when none
};

std::optional<IpAddr> parse_ipv4(std::string_view text);
std::optional<IpAddr> parse_ipv6(std::string_view text);
std::optional<IpAddr> parse_ip(std::string_view text);

// "address/prefix" with the host bits cleared, or nothing ("+" before the prefix is accepted, as an
// unsigned integer parse does).
std::optional<std::pair<IpAddr, unsigned>> parse_cidr(std::string_view text);
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Error texts of the two parsers, as callers report them.
inline constexpr std::string_view kInvalidIpText = "invalid IP address syntax";
inline constexpr std::string_view kInvalidSocketAddrText = "invalid socket address syntax";

}  // namespace zelp::base
