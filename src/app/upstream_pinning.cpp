/*
 * Resolves each upstream's server address once, through a direct resolver, and stores the result
 * on the upstream. It then prints the upstreams that were pinned. The coroutine changes the passed
 * configuration in place, so readers of pinned_addrs such as bypass_host_ips see addresses only
 * after it has finished.
 */
#include "app/upstream_pinning.hpp"

#include <fmt/format.h>

#include "base/diag.hpp"
#include "dns/direct_resolver.hpp"
#include "dns/server_lookup.hpp"

namespace zelp::app {

asio::awaitable<void> pin_upstream_addresses(config::ValidatedConfig& cfg) {
    // Stays empty when the configuration has no dns section.
    std::optional<std::string> upstream_direct;
    if (cfg.settings.dns) upstream_direct = cfg.settings.dns->upstream_direct;
    const dns::DirectResolver resolver(upstream_direct);

    for (config::UpstreamConfig& upstream : cfg.settings.upstreams) {
        // Each lookup is awaited before the next upstream starts, so the lookups never overlap.
        auto addrs = co_await dns::lookup_server(upstream.server, resolver);
        // A failed or empty lookup only warns and leaves pinned_addrs untouched; neither case
        // stops the loop.
        if (!addrs) {
            base::diag::line(fmt::format(
                "warn: upstream `{}` startup DNS lookup failed ({}); falling back to live DNS on demand",
                upstream.id, addrs.error().display()));
        } else if (addrs->empty()) {
            base::diag::line(
                fmt::format("warn: upstream `{}` resolved to no addresses during startup; falling back to "
                            "live DNS on demand",
                            upstream.id));
        } else {
            upstream.pinned_addrs = std::move(*addrs);
        }
    }
    // The second pass runs after all lookups and skips upstreams that ended with no addresses.
    for (const config::UpstreamConfig& upstream : cfg.settings.upstreams) {
        if (upstream.pinned_addrs.empty()) continue;
        base::diag::line(
            fmt::format("upstream `{}` pinned to {}", upstream.id, dns::bracketed(upstream.pinned_addrs)));
    }
}

}  // namespace zelp::app
