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
    return view;
}

}  // namespace zelp::app
