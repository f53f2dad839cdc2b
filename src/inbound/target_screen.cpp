/*
 * Prepares a client's target for routing and filters the resolved addresses of a direct
 * connection. A domain that the numeric-host parser reads as an address becomes that address, and
 * a name holding control bytes is rejected. Each resolved endpoint is checked by refusal_of and
 * dropped if it is one of the client's own listeners or hits a CIDR block rule. A route line is
 * printed only when screening removes every endpoint.
 */
#include "inbound/target_screen.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/diag.hpp"
#include "base/endpoint.hpp"
#include "base/numeric_host.hpp"

namespace zelp::inbound {

namespace {

enum class Refusal { None, OwnListener, BlockRule };

// The own-listener check comes first, so an address that is both a listener and blocked is
// reported as a listener. A null own_listeners skips that check.
Refusal refusal_of(const asio::ip::tcp::endpoint& at, const InboundContext& ctx) {
    const base::SocketAddr address = base::from_endpoint(at);
    if (ctx.own_listeners && ctx.own_listeners->reaches(address)) return Refusal::OwnListener;
    // Only CIDR rules judge a resolved address: the name's own rule already chose direct, and the
    // default action or a GeoIP rule must not overrule it.
    routing::RouteDecision d = ctx.rules->match(address.ip(), address.port(), std::nullopt);
    // A CIDR match whose action is not Block returns None, as does any other match kind.
    if (d.kind == routing::MatchKind::Cidr && d.action.kind == routing::RouteAction::Kind::Block) {
        return Refusal::BlockRule;
    }
    return Refusal::None;
}

}  // namespace

bool has_control_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

std::optional<tqrdx::TargetAddr> normalize_client_target(tqrdx::TargetAddr target) {
    if (target.kind != tqrdx::TargetAddr::Kind::Domain) return target;
    if (has_control_character(target.domain)) return std::nullopt;
    // Only the address changes: the port is carried over unchanged.
    if (auto ip = base::numeric_host_address(target.domain)) return tqrdx::TargetAddr::from_ip(*ip, target.port);
    return target;
}

std::vector<asio::ip::tcp::endpoint> screen_direct_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints,
                                                             const InboundContext& ctx,
                                                             const tqrdx::TargetAddr& target) {
    // Only the last refusal is kept. With three endpoints all refused, the printed line names the
    // third and its reason.
    Refusal last = Refusal::None;
    asio::ip::tcp::endpoint last_refused;
    std::erase_if(endpoints, [&](const asio::ip::tcp::endpoint& at) {
        Refusal r = refusal_of(at, ctx);
        if (r == Refusal::None) return false;
        last = r;
        last_refused = at;
        return true;
    });
    // If the list was empty before screening, last stays None and nothing is printed. The caller
    // then sees an empty result with no route line.
    if (endpoints.empty() && last != Refusal::None) {
        const std::string address = base::from_endpoint(last_refused).to_string();
        base::diag::log_route_line(last == Refusal::OwnListener
                                       ? fmt::format("route {} -> block ({} is this client's own listener)",
                                                     target.to_string(), address)
                                       : fmt::format("route {} -> block ({} matches a block rule)", target.to_string(),
                                                     address));
    }
    return endpoints;
}

}  // namespace zelp::inbound
