#include "app/main_task.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <memory>

#include "app/command_line.hpp"
#include "app/config_file.hpp"
#include "app/rule_set_loading.hpp"
#include "app/shared_context.hpp"
#include "app/split_dns_startup.hpp"
#include "app/stale_route_cleanup.hpp"
#include "app/summary.hpp"
#include "app/tun_startup.hpp"
#include "app/upstream_pinning.hpp"
#include "base/build_info.hpp"
#include "base/diag.hpp"
#include "base/endpoint.hpp"
#include "base/os_error.hpp"
#include "config/validation.hpp"
#include "control/control_server.hpp"
#include "inbound/mixed_listener.hpp"
#include "platform/control_listener.hpp"
#include "platform/process.hpp"
#include "upstream/upstream_client.hpp"
#include "upstream/warm_up.hpp"

namespace zelp::app {

namespace {

// The configuration path, the file, the validated configuration.
tl::expected<config::ValidatedConfig, FatalError> load_validated_config(
    const std::vector<std::string>& args) {
    std::string path = choose_config_path(args);
    auto raw = load_config_file(path);
    if (!raw) return tl::unexpected(std::move(raw.error()));
    auto validated =
        config::validate_config(std::move(*raw), [](std::string_view w) { base::diag::line(w); });
    if (!validated) return tl::unexpected(FatalError::message(std::move(validated.error().message)));
    return std::move(*validated);
}

// The summary line and its warnings.
void print_summary(const config::ValidatedConfig& cfg) {
    if (cfg.settings.gpu_offload_experimental) {
        base::diag::line(
            "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and "
            "uses CPU "
            "crypto for latency/stability");
    }
    base::diag::line(config_summary_line(cfg));
}

}  // namespace

asio::awaitable<tl::expected<void, FatalError>> run_main_task(std::vector<std::string> args) {
    base::diag::line(fmt::format("zelp-client build_id={}", base::kBuildId));
    const std::uint64_t open_file_limit = platform::raise_open_file_limit();

    auto loaded = load_validated_config(args);
    if (!loaded) co_return tl::unexpected(std::move(loaded.error()));

    // Routes an earlier run left behind go before anything else uses the network.
    if (loaded->tun_enabled()) {
        platform::RouteTools routes;
        co_await clean_stale_tun_routes(*loaded->settings.tun, std::move(routes));
    }

    co_await pin_upstream_addresses(*loaded);

    // From here on the configuration is shared read-only with every component.
    SharedContext shared;
    shared.config = std::make_shared<const config::ValidatedConfig>(std::move(*loaded));
    const config::ValidatedConfig& cfg = *shared.config;
    print_summary(cfg);

    auto rules = load_rule_set(cfg);
    if (!rules) co_return tl::unexpected(std::move(rules.error()));
    shared.rules = *rules;

    // One client per upstream; nothing connects yet.
    auto clients = std::make_shared<upstream::UpstreamClientMap>();
    for (const auto& u : cfg.settings.upstreams) {
        clients->emplace(u.id, std::make_shared<upstream::UpstreamClient>(u, shared.config, shared.counters));
    }
    shared.clients = clients;

    // The inbound's backoff table and on/off switch exist before the warm-up, and so does the control
    // endpoint (which switches the latter): it answers while start-up goes on.
    shared.backoff = std::make_shared<inbound::PrefixBackoffTable>();
    shared.inbound_active = std::make_shared<std::atomic<bool>>(true);
    auto executor = co_await asio::this_coro::executor;
    auto control_server =
        control::run_control_server(control_view(shared), std::string(platform::kControlSocketName));
    asio::co_spawn(executor, std::move(control_server), asio::detached);

    // Warm pools before any inbound traffic.
    co_await upstream::warm_up_pools(*clients, cfg.settings.pool_min_size);

    // Split DNS; its state is what every later consumer maps fake addresses back through.
    platform::RouteTools routes;  // named: GCC 12 may destroy a temporary built inside co_await twice
    split_dns::DnsServerTimings dns_timings;
    auto split_dns =
        co_await start_split_dns(cfg, shared.rules, std::move(routes), dns_timings, shared.own_listeners);
    if (!split_dns) co_return tl::unexpected(std::move(split_dns.error()));
    shared.split_dns = *split_dns;

    // TUN mode comes up on its own: start-up does not wait for the device, and its failures end TUN
    // mode only.
    if (cfg.tun_enabled()) {
        platform::RouteTools tun_routes;
        auto tun_mode = start_tun_mode(*cfg.settings.tun, shared, std::move(tun_routes));
        asio::co_spawn(executor, std::move(tun_mode), asio::detached);
    }

    // The mixed inbound: bound last, then served until accepting fails.
    asio::ip::tcp::acceptor acceptor(executor);
    const auto at = base::to_endpoint<asio::ip::tcp>(cfg.inbound_addr);
    std::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    asio::ip::tcp::endpoint bound;
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) co_return tl::unexpected(FatalError::diagnostic(base::os_error_text(ec)));
    shared.own_listeners->add(base::from_endpoint(bound));
    base::diag::line(fmt::format("zelp-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on {}",
                                 base::from_endpoint(bound).to_string()));
    base::diag::line(
        fmt::format("zelp-client routing default action: {}", shared.rules->default_action().display()));

    shared.inbound_limits = std::make_shared<inbound::ConnectionLimits>(
        inbound::ConnectionLimits::total_for(cfg.settings.inbound_max_connections, open_file_limit),
        cfg.settings.inbound_max_connections_per_peer);
    auto inbound_context = inbound_view(shared);
    std::error_code accept_error = co_await inbound::run_accept_loop(acceptor, inbound_context);
    co_return tl::unexpected(FatalError::diagnostic(base::os_error_text(accept_error)));
}

}  // namespace zelp::app
