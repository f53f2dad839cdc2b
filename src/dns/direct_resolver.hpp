#pragma once
// A plain UDP stub resolver over a short server list, for names resolved for real. One attempt per
// server, in order; no cache, no shared mutable state, so any number of lookups may run at once.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_addr.hpp"
#include "dns/dns_error.hpp"

namespace zelp::dns {

class DirectResolver {
public:
    static constexpr std::chrono::milliseconds kAttemptTimeout{2000};

    // The product's list: `upstream_direct` first when it parses as a socket address, else the first
    // built-in server; then the remaining built-in servers not already in the list.
    explicit DirectResolver(const std::optional<std::string>& upstream_direct);

    // Exactly these servers (tests pass loopback servers here, never the built-in ones).
    static DirectResolver with_servers(std::vector<base::SocketAddr> servers,
                                       std::chrono::milliseconds attempt_timeout = kAttemptTimeout);

    const std::vector<base::SocketAddr>& servers() const { return servers_; }

    // Addresses of `qtype` (A or AAAA) for `name`, in answer order; never an empty list. On failure,
    // the error of the last server asked.
    asio::awaitable<tl::expected<std::vector<base::IpAddr>, DnsError>> resolve(std::string name,
                                                                              std::uint16_t qtype) const;

private:
    DirectResolver(std::vector<base::SocketAddr> servers, std::chrono::milliseconds attempt_timeout)
        : servers_(std::move(servers)), attempt_timeout_(attempt_timeout) {}

    std::vector<base::SocketAddr> servers_;       // asked in this order
    std::chrono::milliseconds attempt_timeout_;   // wait for a response, per server
};

// The built-in public servers, in their order of use.
std::vector<base::SocketAddr> builtin_dns_servers();

}  // namespace zelp::dns
