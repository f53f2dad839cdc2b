#pragma once
// Opening a direct connection to a target over this machine's network: its addresses (through the
// front's resolver), the addresses a direct connection may not reach, and the connect to the first
// address that answers (through the front's connector: a plain socket for the proxy inbound, a socket
// kept off the TUN device for TUN).

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <tl/expected.hpp>
#include <vector>

#include "base/conn_error.hpp"
#include "base/ip_addr.hpp"
#include "dns/direct_resolver.hpp"
#include "session/session_context.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::session {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The IPv4 endpoints of `target` in answer order: a name through `resolver` when given, else through
// the system's resolver.
asio::awaitable<tl::expected<Endpoints, base::ConnError>> resolve_direct(const tqrdx::TargetAddr& target,
                                                                         const dns::DirectResolver* resolver);

// The endpoints a direct connection may use: not one of this client's own listeners, and not an
// address a CIDR block rule refuses. When none is left, the one route line saying why is printed.
Endpoints screen_direct(Endpoints endpoints, const SessionContext& ctx, const tqrdx::TargetAddr& target);

// A connected socket to `at`, or why not.
using DirectConnector = std::function<asio::awaitable<tl::expected<asio::ip::tcp::socket, base::ConnError>>(
    asio::ip::tcp::endpoint at)>;

// The plain connector: a socket on the caller's executor, connected with the system's own timeout.
DirectConnector plain_connector();

// Whether a socket that cannot turn off Nagle's algorithm fails the connection (the proxy inbound's
// rule) or is used as it is (TUN's: the application's own segments set the pace anyway).
enum class NoDelay { Required, BestEffort };

// A socket connected to the first of `endpoints` that accepts, with no delay on; the last failure
// otherwise.
asio::awaitable<tl::expected<asio::ip::tcp::socket, base::ConnError>> connect_direct(
    Endpoints endpoints, const DirectConnector& connect, NoDelay no_delay);

}  // namespace zelp::session
