#pragma once
// Turning an upstream's `server` text ("host", "host:port", "1.2.3.4:443", "2001:db8::1") into socket
// addresses: literals directly, names through the direct resolver (IPv4 only).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/ip_addr.hpp"
#include "dns/direct_resolver.hpp"
#include "dns/dns_error.hpp"

namespace zelp::dns {

inline constexpr std::uint16_t kDefaultServerPort = 443;

struct ServerHostPort {
    std::string host;    // name or IP literal
    std::uint16_t port;  // 443 when the text names none
};

// Exactly one ":" splits host and port (a decimal 0..65535, one leading "+" allowed); no ":" or more
// than one (an IPv6 literal) leaves the whole text as the host with port 443.
tl::expected<ServerHostPort, DnsError> split_server(std::string_view server);

// The addresses of `server`: the literal itself, or the A records of the name. Never an empty list.
asio::awaitable<tl::expected<std::vector<base::SocketAddr>, DnsError>> lookup_server(
    std::string server, const DirectResolver& resolver);

// "[1.2.3.4:443, [::1]:443]".
std::string bracketed(const std::vector<base::SocketAddr>& addrs);

}  // namespace zelp::dns
