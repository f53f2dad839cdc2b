#pragma once
// Addresses as the TUN packet path carries them: IPv4 only, as 32-bit numbers (a.b.c.d is
// a×2^24 + b×2^16 + c×2^8 + d), so that parsing, hashing and building never touch a text form.

#include <cstddef>
#include <cstdint>

#include "base/ip_addr.hpp"

namespace zelp::tun {

struct Ipv4Endpoint {
    std::uint32_t addr = 0;  // host-order IPv4 address
    std::uint16_t port = 0;  // host-order port

    friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// One TCP connection or UDP exchange as seen in the application's packets: the source is always the
// local application, the destination the remote peer.
struct FourTuple {
    Ipv4Endpoint source;       // the application's address and port
    Ipv4Endpoint destination;  // the remote peer's address and port

    friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

struct FourTupleHash {
    std::size_t operator()(const FourTuple& t) const noexcept {
        // Two 64-bit halves mixed by multiplication: cheap, and every input bit reaches the high bits.
        std::uint64_t a = std::uint64_t{t.source.addr} << 32 | t.destination.addr;
        std::uint64_t b = std::uint64_t{t.source.port} << 16 | t.destination.port;
        std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

inline base::IpAddr to_ip_addr(std::uint32_t addr) {
    return base::IpAddr::v4({static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
                             static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)});
}

inline base::SocketAddr to_socket_addr(const Ipv4Endpoint& e) {
    return base::SocketAddr(to_ip_addr(e.addr), e.port);
}

// Only for IPv4 addresses; an IPv6 address gives nothing useful and callers check first.
inline std::uint32_t to_u32(const base::IpAddr& ip) {
    auto b = ip.v4_bytes();
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace zelp::tun
