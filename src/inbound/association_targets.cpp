/*
 * Pins each fake IPv4 target of an association to the name it first resolved to, caching only
 * domain results.
 */
#include "inbound/association_targets.hpp"

#include "session/target.hpp"

namespace zelp::inbound {

std::optional<tqrdx::TargetAddr> AssociationTargets::resolve(const split_dns::SplitDnsState* split_dns,
                                                             const tqrdx::TargetAddr& target) {
    if (target.kind != tqrdx::TargetAddr::Kind::Ipv4) return target;
    auto it = names_.find(target.ip);
    if (it != names_.end()) return tqrdx::TargetAddr::from_domain(it->second, target.port);
    auto mapped = session::unfake_target(split_dns, target);
    if (!mapped || mapped->kind != tqrdx::TargetAddr::Kind::Domain) return mapped;
    // When full, the whole cache is dropped at once, and later lookups refill it from the
    // split-DNS state.
    if (names_.size() >= kMaxEntries) names_.clear();
    names_.emplace(target.ip, mapped->domain);
    return mapped;
}

}  // namespace zelp::inbound
