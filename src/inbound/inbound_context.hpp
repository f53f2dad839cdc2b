#pragma once
// The inbound's view of the objects start-up creates once: what every front shares, and what only the
// mixed listener uses. Each connection task holds references to them, nothing is copied per connection.

#include <atomic>
#include <memory>

#include "base/line_limiter.hpp"
#include "gameboost/udp_notices.hpp"
#include "inbound/connection_limits.hpp"
#include "inbound/prefix_backoff.hpp"
#include "session/session_context.hpp"

namespace zelp::inbound {

// Handler failure lines printed per window at most; what is held back is counted in one line later.
inline constexpr std::uint32_t kFailureLinesPerWindow = 20;

struct InboundContext : session::SessionContext {
    std::shared_ptr<PrefixBackoffTable> backoff;
    std::shared_ptr<std::atomic<bool>> inbound_active;   // switched by the control endpoint
    std::shared_ptr<gameboost::UdpNotices> udp_notices;  // GameBoost refusals and their count
    std::shared_ptr<ConnectionLimits> limits;            // open connections at most; null: no limit
    std::shared_ptr<base::LineLimiter> failure_lines;    // budget of handler failure lines; null: none
};

}  // namespace zelp::inbound
