/*
 * Converts between IpAddr/SocketAddr and Asio addresses and endpoints in both directions. The IPv6
 * zone lives in SocketAddr and the endpoint, not in IpAddr, so from_asio drops it and
 * from_endpoint reads it separately.
 */
#pragma once
// Conversions between our address types and Asio's endpoints.

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/ip_addr.hpp"

namespace zelp::base {

inline asio::ip::address to_asio(const IpAddr& ip, std::uint32_t scope_id = 0) {
    if (ip.is_v4()) return asio::ip::address_v4(ip.v4_bytes());
    return asio::ip::address_v6(ip.bytes(), scope_id);
}

inline IpAddr from_asio(const asio::ip::address& a) {
    if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
    return IpAddr::v6(a.to_v6().to_bytes());
}

template <class Protocol>
asio::ip::basic_endpoint<Protocol> to_endpoint(const SocketAddr& s) {
    return {to_asio(s.ip(), s.scope_id()), s.port()};
}

template <class Protocol>
SocketAddr from_endpoint(const asio::ip::basic_endpoint<Protocol>& e) {
    // IPv4 has no zone, so its scope is 0, the value SocketAddr uses for none.
    std::uint32_t scope =
        e.address().is_v6() ? static_cast<std::uint32_t>(e.address().to_v6().scope_id()) : 0;
    return SocketAddr(from_asio(e.address()), e.port(), scope);
}

}  // namespace zelp::base
