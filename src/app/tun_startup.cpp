#include "app/tun_startup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "platform/tun_device.hpp"
#include "platform/tun_error.hpp"
#include "platform/tun_route_setup.hpp"
#include "tun/loop/ingress_loop.hpp"
#include "tun/loop/tcp_conn_task.hpp"
#include "tun/tcp/tun_tcp_handler.hpp"

namespace zelp::app {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Gateway discovery runs `ip`, so it runs on the blocking pool; a job that failed says why.
asio::awaitable<platform::GatewayDiscovery> discover_gateway(const platform::RouteTools& routes) {
    auto discover = [routes] { return routes.discover_physical_gateway(); };  // named: see blocking_work.hpp
    try {
        std::optional<base::IpAddr> gateway = co_await base::run_blocking(std::move(discover));
        co_return platform::GatewayDiscovery(gateway);
    } catch (const std::exception& e) {
        co_return tl::unexpected(std::string(e.what()));
    }
}

// A stand-in for the UDP flow dispatcher until it exists: it keeps the queue open and empties it, so
// that a full queue never stalls the ingress loop and datagrams are not reported as dropped.
asio::awaitable<void> drop_udp_datagrams(std::shared_ptr<tun::UdpIngressChannel> queue) {
    for (;;) {
        auto receive = queue->async_receive(kTuple);
        auto [ec, datagram] = co_await std::move(receive);
        if (ec) co_return;
    }
}

// What every TUN TCP handler shares: the start-up objects, one process-name resolver, and direct
// egress through the gateway found before the device's routes existed.
std::shared_ptr<const tun::TunTcpContext> tcp_context(const config::TunConfig& tun,
                                                      const SharedContext& shared,
                                                      const platform::RouteTools& routes,
                                                      std::optional<base::IpAddr> physical_gateway,
                                                      std::optional<std::string> physical_link,
                                                      std::string device) {
    auto ctx = std::make_shared<tun::TunTcpContext>();
    ctx->config = shared.config;
    ctx->clients = shared.clients;
    ctx->rules = shared.rules;
    ctx->split_dns = shared.split_dns;
    ctx->gameboost = std::make_shared<const gameboost::GameBoostPolicy>(*shared.config);
    ctx->processes = std::make_shared<routing::ProcessResolver>();
    ctx->egress = std::make_shared<const tun::DirectEgress>(
        tun::DirectEgress{routes, physical_gateway, std::move(physical_link), std::move(device)});
    ctx->egress_resolver = std::make_shared<const dns::EgressResolver>(routes);
    ctx->counters = shared.counters;
    ctx->split_direct = tun.split_direct;
    return ctx;
}

}  // namespace

std::vector<base::IpAddr> bypass_host_ips(const std::vector<config::UpstreamConfig>& upstreams) {
    std::vector<base::IpAddr> out;
    for (const auto& upstream : upstreams) {
        for (const auto& addr : upstream.pinned_addrs) {
            if (std::find(out.begin(), out.end(), addr.ip()) == out.end()) out.push_back(addr.ip());
        }
    }
    return out;
}

asio::awaitable<void> start_tun_mode(config::TunConfig tun, SharedContext shared,
                                     platform::RouteTools routes) {
    const std::uint16_t mtu = tun.mtu == 0 ? platform::kDefaultTunMtu : tun.mtu;

    // The gateway before the device's routes exist: what direct traffic leaves by.
    platform::GatewayDiscovery first = co_await discover_gateway(routes);
    std::optional<base::IpAddr> physical_gateway = first ? *first : std::nullopt;
    // Its link too, while no half-default route can answer for the gateway (named: see blocking_work.hpp).
    auto find_link = [physical_gateway] {
        return physical_gateway ? tun::link_towards(*physical_gateway) : std::optional<std::string>{};
    };
    std::optional<std::string> physical_link = co_await base::run_blocking(std::move(find_link));

    auto executor = co_await asio::this_coro::executor;
    auto new_connections =
        std::make_shared<tun::NewTcpConnectionChannel>(executor, tun::kNewTcpConnectionQueueCapacity);
    auto udp_ingress = std::make_shared<tun::UdpIngressChannel>(executor, tun::kUdpIngressQueueCapacity);

    auto open = [name = tun.interface_name, mtu] { return platform::TunDevice::open(name, mtu); };
    auto opened = co_await base::run_blocking(std::move(open));
    if (!opened) {
        base::diag::line(platform::tun_open_failure_line(tun.interface_name, opened.error()));
        co_return;
    }
    std::shared_ptr<platform::TunDevice> device = std::move(*opened);
    if (physical_link == device->name())
        physical_link.reset();  // a reused device the gateway's route ran through

    // Routes: the second discovery is the one the setup uses.
    platform::TunNetworkPlan plan;
    plan.bypass_host_ips = bypass_host_ips(shared.config->settings.upstreams);
    plan.bypass_routes = tun.bypass_routes;
    plan.dns_servers = tun.dns_servers;
    plan.interface_alias = device->name();
    plan.mtu = mtu;
    platform::GatewayDiscovery second = co_await discover_gateway(routes);
    auto set_up = [routes, second = std::move(second), address = tun.address,
                   plan = std::move(plan)]() mutable {
        return platform::set_up_tun_routes(routes, second, address, std::move(plan));
    };
    std::optional<platform::RouteGuard> guard = co_await base::run_blocking(std::move(set_up));

    tun::IngressLoopParams params{
        .inbound = device->inbound(),
        .outbound = device->outbound(),
        .new_connections = new_connections,
        .udp_ingress = udp_ingress,
        .mtu = mtu,
        .routes = std::move(guard),
        .start_connection =
            [executor](tun::TcpConnectionStart start) {
                start.segmentation_offload = true;  // the device takes runs of segments (see TunDevice)
                tun::start_tcp_conn_task(std::move(start), executor);
            },
        .unix_micros = tun::system_unix_micros,
        .keep_alive = device,  // the device lives as long as its loop
    };
    asio::co_spawn(executor, tun::run_ingress_loop(std::move(params)), asio::detached);
    asio::co_spawn(
        executor,
        tun::run_tcp_accept_loop(new_connections, tcp_context(tun, shared, routes, physical_gateway,
                                                              physical_link, device->name())),
        asio::detached);
    asio::co_spawn(executor, drop_udp_datagrams(udp_ingress), asio::detached);

    base::diag::line(fmt::format("zelp-tun: Vantrel adapter `{}` active (MTU {})", tun.interface_name, mtu));
}

}  // namespace zelp::app
