/*
 * Builds the control endpoint's status report from the shared context: each configured upstream
 * with its pool size and health summary, the default upstream's digest id, the counters and the
 * GameBoost warning. Pool and health are read through their try_ forms, so a busy lock leaves 0
 * connections or no error rather than waiting.
 */
#include "control/status_report.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/hex.hpp"
#include "crypto/digest.hpp"

namespace zelp::control {

std::optional<std::string> last_error_of(upstream::HealthRecord& health, upstream::Clock::time_point now) {
    // Empty when the health lock is busy; the same call closes a breaker whose time has passed.
    auto snapshot = health.try_snapshot_closing_expired(now);
    if (!snapshot) return std::nullopt;
    if (snapshot->open_until)
        return std::string("circuit breaker open");  // still open: an expired one was closed
    // A zero estimate means nothing was measured; otherwise a value such as 12.6 prints as "rtt 13
    // ms".
    if (snapshot->connect_ms == 0) return std::nullopt;
    return fmt::format("rtt {:.0f} ms", snapshot->connect_ms);
}

std::optional<std::string> active_upstream_id(const config::ValidatedConfig& cfg) {
    // The first upstream whose id equals the default wins.
    for (const auto& u : cfg.settings.upstreams) {
        if (u.id != cfg.default_upstream) continue;
        // Hashes the uuid text as configured, not the parsed bytes, so spelling differences give
        // different ids; 8 bytes become 16 hex characters.
        base::Bytes digest = crypto::hash(crypto::HashAlg::Sha256, base::as_bytes(u.uuid));
        return base::to_hex(base::ByteView(digest.data(), 8));
    }
    return std::nullopt;
}

StatusReport read_status(const ControlContext& ctx, upstream::Clock::time_point now) {
    const config::ValidatedConfig& cfg = *ctx.config;
    StatusReport r;
    r.active = ctx.inbound_active->load();
    r.mode = cfg.tun_enabled() ? "tun" : "proxy";
    r.default_action = ctx.rules->default_action().display();
    for (const auto& u : cfg.settings.upstreams) {
        UpstreamStatus s;
        s.id = u.id;
        s.server = u.server;
        // Any mode other than "reality" is reported as "standard".
        s.tls_mode = u.mode == "reality" ? "reality" : "standard";
        auto client = ctx.clients->find(u.id);
        // An upstream with no client entry keeps 0 connections and no error.
        if (client != ctx.clients->end()) {
            auto size = client->second->pool().try_size();
            // A pool size above the 32-bit maximum is clamped to it.
            s.warm_connections = static_cast<std::uint32_t>(
                std::min<std::size_t>(size.value_or(0), std::numeric_limits<std::uint32_t>::max()));
            s.last_error = last_error_of(client->second->health(), now);
        }
        r.upstreams.push_back(std::move(s));
    }
    r.active_upstream_id = active_upstream_id(cfg);
    r.counters = ctx.counters->snapshot();
    // The warning appears once any refusal has been counted.
    if (ctx.udp_notices->refusals.count() > 0) r.gameboost_warning = std::string(kGameBoostWarning);
    return r;
}

}  // namespace zelp::control
