/*
 * Gives direct connections the split-DNS resolver only when [dns] is set and split-DNS state
 * exists. Also builds routing's breaker test from the upstream clients' health records, counting
 * unknown ids as healthy.
 */
#include "session/session_context.hpp"

#include <chrono>

namespace zelp::session {

const dns::DirectResolver* SessionContext::direct_resolver() const {
    if (!config->settings.dns || !split_dns) return nullptr;
    return split_dns->resolver.get();
}

routing::BreakerCheck breaker_check(std::shared_ptr<const upstream::UpstreamClientMap> clients) {
    return [clients = std::move(clients)](const std::string& id) {
        auto it = clients->find(id);
        if (it == clients->end()) return routing::BreakerState::Healthy;
        bool degraded = it->second->health().check_degraded(std::chrono::steady_clock::now());
        return degraded ? routing::BreakerState::Degraded : routing::BreakerState::Healthy;
    };
}

}  // namespace zelp::session
