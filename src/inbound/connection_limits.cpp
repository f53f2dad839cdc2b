#include "inbound/connection_limits.hpp"

namespace zelp::inbound {

ConnectionLimits::Slot::~Slot() {
    if (owner_) owner_->release(peer_);
}

std::variant<ConnectionLimits::Slot, ConnectionLimits::Refusal> ConnectionLimits::admit(const base::IpAddr& peer) {
    {
        std::lock_guard lock(mutex_);
        if (open_ >= max_total_) return Refusal::Total;
        std::uint64_t& from_peer = per_peer_[peer];
        if (from_peer >= max_per_peer_) {
            if (from_peer == 0) per_peer_.erase(peer);
            return Refusal::Peer;
        }
        ++from_peer;
        ++open_;
    }
    return Slot(shared_from_this(), peer);
}

void ConnectionLimits::release(const base::IpAddr& peer) {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

std::uint64_t ConnectionLimits::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::uint64_t ConnectionLimits::open_from(const base::IpAddr& peer) const {
    std::lock_guard lock(mutex_);
    auto it = per_peer_.find(peer);
    return it == per_peer_.end() ? 0 : it->second;
}

}  // namespace zelp::inbound
