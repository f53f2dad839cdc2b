/*
 * Builds an upstream's run-time client from its settings and derives its pool limits from the
 * shared configuration.
 */
#include "upstream/upstream_client.hpp"

#include <algorithm>

namespace zelp::upstream {

UpstreamClient::UpstreamClient(config::UpstreamConfig settings,
                               std::shared_ptr<const config::ValidatedConfig> config,
                               std::shared_ptr<base::TransportCounters> counters, UpstreamTimings timings)
    : settings_(std::move(settings)),
      config_(std::move(config)),
      counters_(std::move(counters)),
      timings_(timings),
      resolver_(config_->settings.dns ? config_->settings.dns->upstream_direct : std::nullopt),
      health_(timings.breaker_open_time) {}

PoolLimits UpstreamClient::pool_limits() const {
    const auto& s = config_->settings;
    // The idle timeout is capped at ten years of seconds before the signed conversion, so a huge
    // configured value cannot turn into a negative count.
    return PoolLimits{static_cast<std::size_t>(s.pool_max_size), s.pool_max_streams_per_conn,
                      std::chrono::seconds(static_cast<std::int64_t>(
                          std::min<std::uint64_t>(s.pool_idle_timeout_secs, 10ull * 365 * 24 * 3600)))};
}

}  // namespace zelp::upstream
