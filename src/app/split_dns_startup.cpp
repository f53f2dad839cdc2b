/*
 * Brings split DNS up. It fills a mutable SplitDnsState, binds the sockets, then hands the same
 * object to the detached server and to the caller as const. After that point the server reads it
 * and no one writes it. Only a bad listen address or a UDP failure ends start-up.
 */
#include "app/split_dns_startup.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "base/endpoint.hpp"
#include "base/os_error.hpp"

namespace zelp::app {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Opens, binds and listens in order, stopping at the first error. The acceptor is returned only
// when all three steps succeed.
tl::expected<tcp::acceptor, std::error_code> bind_tcp(const asio::any_io_executor& ex,
                                                      const tcp::endpoint& at) {
    tcp::acceptor acceptor(ex);
    std::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return tl::unexpected(ec);
    return acceptor;
}

}  // namespace

asio::awaitable<tl::expected<std::shared_ptr<const split_dns::SplitDnsState>, FatalError>> start_split_dns(
    const config::ValidatedConfig& cfg, std::shared_ptr<const routing::RuleSet> rules,
    platform::RouteTools routes, split_dns::DnsServerTimings timings,
    std::shared_ptr<session::OwnListeners> own_listeners) {
    using Result = tl::expected<std::shared_ptr<const split_dns::SplitDnsState>, FatalError>;
    if (!cfg.settings.dns) co_return Result(split_dns::SplitDnsState::without_server(std::move(rules)));
    const config::DnsConfig& dns = *cfg.settings.dns;

    // A parse failure reports kInvalidSocketAddrText rather than the configured value.
    auto listen = base::parse_socket_addr(dns.listen);
    if (!listen) {
        co_return tl::unexpected(FatalError::message(
            fmt::format("dns.listen is not a valid socket address: {}", base::kInvalidSocketAddrText)));
    }

    auto state = std::make_shared<split_dns::SplitDnsState>();
    state->resolver = std::make_shared<dns::DirectResolver>(dns.upstream_direct);
    state->rules = std::move(rules);
    state->fake_direct = dns.fake_direct;
    state->split_direct_real_dns = dns.split_direct_real_dns;
    // Gateway discovery runs on the blocking-work pool. When it finds no gateway, state->pins
    // stays unset.
    if (dns.split_direct_real_dns) {
        // routes is captured by copy because it is used again below to build the pins.
        auto discover = [routes] {
            return routes.discover_physical_gateway();
        };  // named: see blocking_work.hpp
        std::optional<base::IpAddr> gateway = co_await base::run_blocking(std::move(discover));
        if (gateway) {
            base::diag::line(fmt::format("zelp-dns: split-direct real DNS will pin host routes via {}",
                                         gateway->to_string()));
            state->pins = std::make_shared<split_dns::HostRoutePins>(routes, *gateway);
        }
    }
    state->pool = std::make_shared<split_dns::FakeIpPool>(dns.fake_ip_capacity, dns.fake_ip_ttl_secs);

    auto executor = co_await asio::this_coro::executor;
    udp::socket udp_socket(executor);
    const udp::endpoint udp_at = base::to_endpoint<udp>(*listen);
    std::error_code ec;
    udp_socket.open(udp_at.protocol(), ec);
    if (!ec) udp_socket.bind(udp_at, ec);
    // The UDP socket is required: failing to open or bind it ends start-up with the OS error text.
    if (ec) co_return tl::unexpected(FatalError::diagnostic(base::os_error_text(ec)));

    std::optional<tcp::acceptor> tcp_acceptor;
    // TCP is optional: if binding fails, a line is printed and serve gets an empty optional.
    if (auto bound = bind_tcp(executor, base::to_endpoint<tcp>(*listen))) {
        tcp_acceptor.emplace(std::move(*bound));
        // A direct connection to this port would be answered by the split-DNS server itself.
        std::error_code local_ec;
        tcp::endpoint local = tcp_acceptor->local_endpoint(local_ec);
        // own_listeners is null when the caller passes none, as the default argument does.
        if (own_listeners && !local_ec) own_listeners->add(base::from_endpoint(local));
    } else {
        base::diag::line(fmt::format("zelp-dns: TCP listener disabled on {}: {}", listen->to_string(),
                                     base::os_error_text(bound.error())));
    }

    std::shared_ptr<const split_dns::SplitDnsState> shared = state;
    // The server runs detached on its own strand, so its handlers never run concurrently with one
    // another. The state lives on through the shared pointer passed in.
    asio::co_spawn(asio::make_strand(executor),
                   split_dns::serve(std::move(udp_socket), std::move(tcp_acceptor), shared, timings),
                   asio::detached);
    base::diag::line(fmt::format("zelp-dns: split-DNS resolver listening on {}", listen->to_string()));
    co_return Result(std::move(shared));
}

}  // namespace zelp::app
