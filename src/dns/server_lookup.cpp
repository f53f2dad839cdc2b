/*
 * Turns an upstream's server text into socket addresses. split_server separates host and port,
 * lookup_server then uses an IP literal as it stands or asks the direct resolver for the name's A
 * records and pairs each address with the port, and bracketed formats such a list as one string.
 */
#include "dns/server_lookup.hpp"

#include <algorithm>

#include "dns/dns_message.hpp"

namespace zelp::dns {

namespace {

// One leading "+" is allowed, then decimal digits only. The check after each digit stops the value
// before it could overflow: "+8080" gives 8080, while "65536", "" and "+" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace

tl::expected<ServerHostPort, DnsError> split_server(std::string_view server) {
    // Only exactly one colon counts as a port. "example.com" and "2001:db8::1" both keep the whole
    // text as the host with port 443, and "host:" fails with InvalidPort.
    if (std::count(server.begin(), server.end(), ':') != 1) {
        return ServerHostPort{std::string(server), kDefaultServerPort};
    }
    std::size_t colon = server.find(':');
    auto port = parse_port(server.substr(colon + 1));
    if (!port) return tl::unexpected(DnsError(DnsError::Kind::InvalidPort));
    return ServerHostPort{std::string(server.substr(0, colon)), *port};
}

asio::awaitable<tl::expected<std::vector<base::SocketAddr>, DnsError>> lookup_server(
    std::string server, const DirectResolver& resolver) {
    auto split = split_server(server);
    if (!split) co_return tl::unexpected(split.error());
    // A literal needs no query; an IPv6 literal reaches here only with the default port.
    if (auto literal = base::parse_ip(split->host)) {
        co_return std::vector<base::SocketAddr>{base::SocketAddr(*literal, split->port)};
    }
    auto ips = co_await resolver.resolve(split->host, kTypeA);
    if (!ips) co_return tl::unexpected(ips.error());
    std::vector<base::SocketAddr> out;
    out.reserve(ips->size());
    for (const base::IpAddr& ip : *ips) out.emplace_back(ip, split->port);
    co_return out;
}

std::string bracketed(const std::vector<base::SocketAddr>& addrs) {
    std::string out = "[";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i > 0) out += ", ";
        out += addrs[i].to_string();
    }
    out += "]";
    return out;
}

}  // namespace zelp::dns
