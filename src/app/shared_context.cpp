/*
 * Fills fresh view objects from the shared pointers as they stand at the call. A field set in
 * SharedContext after a view was taken is therefore missing from that view. The control view,
 * taken early in start-up, holds none of the fields set after it.
 */
#include "app/shared_context.hpp"

namespace zelp::app {

std::shared_ptr<const inbound::InboundContext> inbound_view(const SharedContext& shared) {
    auto view = std::make_shared<inbound::InboundContext>();
    view->config = shared.config;
    view->clients = shared.clients;
    view->rules = shared.rules;
    view->split_dns = shared.split_dns;
    view->backoff = shared.backoff;
    view->inbound_active = shared.inbound_active;
    view->counters = shared.counters;
    view->udp_notices = shared.udp_notices;
    view->own_listeners = shared.own_listeners;
    view->limits = shared.inbound_limits;
    // The failure-line limiter is made per view rather than shared, so each inbound_view call gets
    // its own kFailureLinesPerWindow budget.
    view->failure_lines = std::make_shared<base::LineLimiter>(inbound::kFailureLinesPerWindow);
    return view;
}

std::shared_ptr<const control::ControlContext> control_view(const SharedContext& shared) {
    auto view = std::make_shared<control::ControlContext>();
    view->config = shared.config;
    view->rules = shared.rules;
    view->clients = shared.clients;
    view->inbound_active = shared.inbound_active;
    view->counters = shared.counters;
    view->udp_notices = shared.udp_notices;
    return view;
}

}  // namespace zelp::app
