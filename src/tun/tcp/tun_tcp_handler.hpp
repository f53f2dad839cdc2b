#pragma once
// What happens to an application's TCP connection through the TUN device once its SYN is seen: the
// accept loop names the process behind it and starts one handler, which finds the real target (a fake
// address stands for a name), routes it, and relays the byte stream through an upstream or, with
// split_direct, straight out through the physical gateway.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/conn_error.hpp"
#include "base/ip_addr.hpp"
#include "base/line_limiter.hpp"
#include "base/transport_counters.hpp"
#include "config/validation.hpp"
#include "dns/egress_resolver.hpp"
#include "gameboost/classification.hpp"
#include "routing/process_resolver.hpp"
#include "routing/route_connection.hpp"
#include "routing/rule_set.hpp"
#include "session/route_plan.hpp"
#include "session/session_context.hpp"
#include "split_dns/split_dns_state.hpp"
#include "tqrdx/target_addr.hpp"
#include "tun/egress/direct_egress.hpp"
#include "tun/stack/tcp_connection_start.hpp"
#include "upstream/upstream_client.hpp"

namespace zelp::tun {

// The objects every TUN TCP handler shares, created once at TUN start-up and never changed.
struct TunTcpContext : session::SessionContext {
    std::shared_ptr<const gameboost::GameBoostPolicy> gameboost;  // which processes are pinned to their route
    std::shared_ptr<routing::ProcessResolver> processes;          // none: connections carry no process name
    std::shared_ptr<const DirectEgress> egress;                   // route tools and the physical gateway
    std::shared_ptr<const dns::EgressResolver> egress_resolver;   // names of direct targets
    bool split_direct = false;                                    // direct traffic leaves around the device
    // A direct connect to a silent target ends here; the process name is waited for this long (past
    // it the connection is routed without a name rather than held).
    std::chrono::steady_clock::duration direct_connect_deadline = kDirectConnectDeadline;
    std::chrono::steady_clock::duration process_lookup_limit = std::chrono::milliseconds(500);
    std::shared_ptr<base::LineLimiter> loop_lines = std::make_shared<base::LineLimiter>(1);
};

// The target a destination stands for, or why the connection is closed at once.
struct TunTcpTarget {
    std::optional<tqrdx::TargetAddr> target;  // none: close the connection
    std::optional<std::string> line;          // printed when closing; none: closed without a word
};

// The IPv6 guard, then the fake-IP range mapped back to names through `split_dns` (a miss closes
// silently); any other IPv4 destination is its own target.
TunTcpTarget tun_tcp_target(const base::SocketAddr& destination, const split_dns::SplitDnsState* split_dns);

// What "direct" means on the device: around it only with split_direct and a known gateway; without
// split_direct through the tunnel on the default upstream.
session::DirectPolicy tun_direct_policy(bool split_direct, bool gateway_known);

// What open_stream's errors begin with for a tunnelled plan.
std::string_view tun_open_purpose(const session::RoutePlan& plan);

// The "tun tcp: {}" line for a handler's error, or nothing when the peer went away (or the
// multiplexer under it ended) and verbose route lines are off.
std::optional<std::string> tun_tcp_error_line(const base::ConnError& error, bool verbose_routes);

// Names the connection's process (on the blocking pool, at most process_lookup_limit), refuses a
// connection from this very process (its own direct socket routed back into the device), then carries
// the connection to its end and prints its failure, if any. Dropping the stream at the end closes the
// connection towards the application (a FIN after what was written, a reset after a failure). Run it
// on a strand of its own.
asio::awaitable<void> run_tun_tcp_handler(std::shared_ptr<const TunTcpContext> ctx,
                                          NewTcpConnection connection);

// Takes each new connection from `queue` and starts its handler detached, on a strand over the loop's
// executor, without waiting for anything else. Ends when the queue closes.
asio::awaitable<void> run_tcp_accept_loop(std::shared_ptr<NewTcpConnectionChannel> queue,
                                          std::shared_ptr<const TunTcpContext> ctx);

}  // namespace zelp::tun
