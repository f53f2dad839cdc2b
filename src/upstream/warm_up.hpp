#pragma once

#include <asio/awaitable.hpp>

#include "upstream/upstream_client.hpp"

namespace zelp::upstream {

// Start-up pool warm-up: for each upstream in turn, `pool_min_size` connects as one group, bounded by the
// warm-up limit (8 s) from that upstream's start; then the warm pool line. Failures never stop start-up.
asio::awaitable<void> warm_up_pools(const UpstreamClientMap& clients, std::uint64_t pool_min_size);

}  // namespace zelp::upstream
