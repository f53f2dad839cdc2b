#pragma once
// A plain UDP stub resolver over a short server list, for names resolved for real. One attempt per
// server, in order; no cache. Lookups share the resolver's UDP sockets (responses matched by server, ID
// and question), identical questions in flight share one lookup, and the distinct lookups at once are
// capped: a local flood of questions costs a bounded number of descriptors and tasks.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/ip_addr.hpp"
#include "dns/dns_error.hpp"

namespace zelp::dns {

struct ResolverState;

class DirectResolver {
  public:
    static constexpr std::chrono::milliseconds kAttemptTimeout{2000};
    // Distinct lookups in flight at once; beyond it resolve fails at once with TooManyLookups. Each one
    // holds a task and a table entry for up to 2 s per server, so this bounds what a flood of distinct
    // names can hold, while leaving room for any burst a well-behaved system makes.
    static constexpr std::size_t kMaxLookupsInFlight = 256;

    // The product's list: `upstream_direct` first when it parses as a socket address, else the first
    // built-in server; then the remaining built-in servers not already in the list.
    explicit DirectResolver(const std::optional<std::string>& upstream_direct);

    // Exactly these servers (tests pass loopback servers here, never the built-in ones).
    static DirectResolver with_servers(std::vector<base::SocketAddr> servers,
                                       std::chrono::milliseconds attempt_timeout = kAttemptTimeout);

    // The sockets close with the resolver; lookups still running fail.
    ~DirectResolver();
    DirectResolver(DirectResolver&& other) noexcept = default;
    DirectResolver& operator=(DirectResolver&& other) noexcept;

    const std::vector<base::SocketAddr>& servers() const;

    // Addresses of `qtype` (A or AAAA) for `name`, in answer order; never an empty list. On failure,
    // the error of the last server asked, or TooManyLookups at once when the cap is reached. A caller
    // asking a question already in flight waits for that lookup's result.
    asio::awaitable<tl::expected<std::vector<base::IpAddr>, DnsError>> resolve(std::string name,
                                                                               std::uint16_t qtype) const;

  private:
    DirectResolver(std::vector<base::SocketAddr> servers, std::chrono::milliseconds attempt_timeout);

    // Servers, timeout, lookups in flight and sockets; shared with the lookup tasks, which may outlive
    // the caller that started them. Empty once moved from.
    std::shared_ptr<ResolverState> state_;
};

// The built-in public servers, in their order of use.
std::vector<base::SocketAddr> builtin_dns_servers();

}  // namespace zelp::dns
