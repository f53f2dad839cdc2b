/*
 * Turns a target into IPv4 endpoints, drops those a direct connection may not use, and connects to
 * the first that accepts. resolve_direct keeps a literal IPv4 address as it is and refuses IPv6.
 * For a name it asks the given resolver, or Asio's system resolver when there is none, and keeps
 * only IPv4 answers. screen_direct then erases endpoints that reach one of this client's own
 * listeners or fall under a CIDR block rule. connect_direct tries the rest in order through the
 * front's connector and sets no-delay on the socket that connects.
 */
#include "session/direct_opener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/diag.hpp"
#include "base/endpoint.hpp"
#include "dns/dns_message.hpp"

namespace zelp::session {

namespace {

using asio::ip::tcp;
// Completion token that returns the error code as the first tuple element instead of throwing, so
// each await below checks it in place.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class Refusal { None, OwnListener, BlockRule };

// The own-listener test runs before the rule set, so an address that is both reports OwnListener;
// a null own_listeners skips straight to the rules.
Refusal refusal_of(const tcp::endpoint& at, const SessionContext& ctx) {
    const base::SocketAddr address = base::from_endpoint(at);
    if (ctx.own_listeners && ctx.own_listeners->reaches(address)) return Refusal::OwnListener;
    // Only CIDR rules judge a resolved address: the name's own rule already chose direct, and the
    // default action or a GeoIP rule must not overrule it.
    routing::RouteDecision d = ctx.rules->match(address.ip(), address.port(), std::nullopt);
    if (d.kind == routing::MatchKind::Cidr && d.action.kind == routing::RouteAction::Kind::Block) {
        return Refusal::BlockRule;
    }
    return Refusal::None;
}

// Every outcome with no usable address is reported as a Refused connection error carrying this
// text.
base::ConnError no_address(const char* text) {
    return base::ConnError(base::ConnErrorKind::Refused, text);
}

}  // namespace

asio::awaitable<tl::expected<Endpoints, base::ConnError>> resolve_direct(
    const tqrdx::TargetAddr& target, const dns::DirectResolver* resolver) {
    using Result = tl::expected<Endpoints, base::ConnError>;
    Endpoints out;
    // Literal targets need no lookup: IPv6 ends here with an error, IPv4 becomes one endpoint from
    // its four bytes and the target's port, and only Domain goes on to resolution.
    switch (target.kind) {
        case tqrdx::TargetAddr::Kind::Ipv6:
            co_return tl::unexpected(no_address("IPv6 direct target is disabled in ZELP IPv4-only mode"));
        case tqrdx::TargetAddr::Kind::Ipv4:
            out.emplace_back(base::to_endpoint<tcp>(base::SocketAddr(
                base::IpAddr::v4({target.ip[0], target.ip[1], target.ip[2], target.ip[3]}), target.port)));
            co_return Result(std::move(out));
        case tqrdx::TargetAddr::Kind::Domain:
            break;
    }
    if (resolver != nullptr) {
        auto answer = co_await resolver->resolve(target.domain, dns::kTypeA);
        // A resolver failure becomes an I/O error carrying the resolver's own display text.
        if (!answer) co_return tl::unexpected(base::ConnError::io(answer.error().display()));
        // Only A records are asked for, yet the answers are still filtered to IPv4; when none
        // remain the caller gets a Refused error, never an empty list.
        for (const base::IpAddr& ip : *answer) {
            if (ip.is_v4()) out.emplace_back(base::to_endpoint<tcp>(base::SocketAddr(ip, target.port)));
        }
        if (out.empty()) co_return tl::unexpected(no_address("no IPv4 address resolved"));
        co_return Result(std::move(out));
    }
    // Asio runs the system's lookup on a thread of its own, away from the I/O threads. No
    // address-configured filter: a name with only IPv6 addresses gives the IPv4-only error below.
    tcp::resolver system(co_await asio::this_coro::executor);
    const std::string service = std::to_string(target.port);  // named: no temporary inside co_await
    auto [ec, results] =
        co_await system.async_resolve(target.domain, service, tcp::resolver::flags(), kTuple);
    // A system lookup failure is mapped from its OS error code.
    if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) out.push_back(entry.endpoint());
    }
    if (out.empty()) co_return tl::unexpected(no_address("no IPv4 addresses resolved"));
    co_return Result(std::move(out));
}

// Only the last refused endpoint and its reason are kept, so with three refused addresses the log
// line names the third. The line is written only when every endpoint was refused; an empty input
// writes nothing, and survivors keep their original order.
Endpoints screen_direct(Endpoints endpoints, const SessionContext& ctx, const tqrdx::TargetAddr& target) {
    Refusal last = Refusal::None;
    tcp::endpoint last_refused;
    std::erase_if(endpoints, [&](const tcp::endpoint& at) {
        Refusal r = refusal_of(at, ctx);
        if (r == Refusal::None) return false;
        last = r;
        last_refused = at;
        return true;
    });
    if (endpoints.empty() && last != Refusal::None) {
        const std::string address = base::from_endpoint(last_refused).to_string();
        base::diag::log_route_line(
            last == Refusal::OwnListener
                ? fmt::format("route {} -> block ({} is this client's own listener)", target.to_string(),
                              address)
                : fmt::format("route {} -> block ({} matches a block rule)", target.to_string(), address));
    }
    return endpoints;
}

namespace {

// A fresh socket on the calling coroutine's executor; a failed connect comes back as an OS-derived
// error, not an exception.
asio::awaitable<tl::expected<tcp::socket, base::ConnError>> connect_plain(tcp::endpoint at) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(at, kTuple);
    if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));
    co_return std::move(socket);
}

}  // namespace

DirectConnector plain_connector() {
    return connect_plain;
}

asio::awaitable<tl::expected<tcp::socket, base::ConnError>> connect_direct(Endpoints endpoints,
                                                                           const DirectConnector& connect,
                                                                           NoDelay no_delay) {
    // Failing on an empty list here guarantees last_error is set whenever the loop ends without a
    // socket, since each endpoint either returns or records its failure.
    if (endpoints.empty()) co_return tl::unexpected(no_address("no IPv4 addresses resolved"));
    std::optional<base::ConnError> last_error;
    for (const tcp::endpoint& at : endpoints) {
        auto connected = co_await connect(at);
        if (!connected) {
            last_error = std::move(connected.error());
            continue;
        }
        std::error_code ec;
        // A failure to set no-delay ends the connection only under NoDelay::Required; with
        // BestEffort the connected socket is returned as it is.
        connected->set_option(tcp::no_delay(true), ec);
        if (ec && no_delay == NoDelay::Required) co_return tl::unexpected(base::ConnError::from_os(ec));
        co_return std::move(*connected);
    }
    co_return tl::unexpected(std::move(*last_error));
}

}  // namespace zelp::session
