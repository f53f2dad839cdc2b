/*
 * Counts open inbound connections in total and per PeerKey under one mutex. admit hands out a Slot
 * whose destructor calls release, so counts fall exactly when slots are destroyed. peer_key
 * attributes loopback peers to the owning user where the socket table shows one.
 */
#include "inbound/connection_limits.hpp"

#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/sock_diag.hpp"

namespace zelp::inbound {

ConnectionLimits::Slot::~Slot() {
    if (owner_) owner_->release(peer_);
}

namespace {

bool is_loopback_peer(const base::IpAddr& a) {
    if (a.is_loopback()) return true;
    // An IPv4 client of an IPv6 listener: ::ffff:127.x.y.z.
    const auto& b = a.bytes();
    if (!a.is_v6()) return false;
    // Bytes 0–9 zero and 10–11 0xFF form the IPv4-mapped prefix, for example ::ffff:127.0.0.1.
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) return false;
    }
    return b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;
}

}  // namespace

std::string PeerKey::to_string() const {
    if (uid) return fmt::format("user {}", *uid);
    return address.to_string();
}

PeerKey peer_key(const base::SocketAddr& peer) {
    if (!is_loopback_peer(peer.ip())) return PeerKey{std::nullopt, peer.ip()};
    base::SocketAddr as_seen = peer;
    // A mapped peer is looked up by its plain IPv4 address, because that is how the socket
    // appears.
    if (peer.ip().is_v6() && !peer.ip().is_loopback()) {
        const auto& b = peer.ip().bytes();
        as_seen = base::SocketAddr(base::IpAddr::v4({b[12], b[13], b[14], b[15]}), peer.port());
    }
    auto sockets = platform::sockets_bound_to(IPPROTO_TCP, as_seen);
    if (sockets && !sockets->empty()) return PeerKey{sockets->front().uid, base::IpAddr::v4({127, 0, 0, 1})};
    return PeerKey{std::nullopt, base::IpAddr::v4({127, 0, 0, 1})};
}

std::uint64_t ConnectionLimits::total_for(std::uint64_t configured, std::uint64_t open_file_limit) {
    constexpr std::uint64_t kReserved = 256;
    // For example, a limit of 1024 gives (1024−256)/2 = 384. Any limit of 512 or less gives 128.
    const std::uint64_t by_descriptors =
        open_file_limit > 2 * kReserved ? (open_file_limit - kReserved) / 2 : kReserved / 2;
    return std::min(configured, by_descriptors);
}

std::variant<ConnectionLimits::Slot, ConnectionLimits::Refusal> ConnectionLimits::admit(const PeerKey& peer) {
    {
        std::lock_guard lock(mutex_);
        if (open_ >= max_total_) return Refusal::Total;
        // operator[] inserts a zero count for a new peer.
        std::uint64_t& from_peer = per_peer_[peer];
        if (from_peer >= max_per_peer_) {
            // That empty entry is removed again, which only happens when the per-peer limit is 0,
            // so the map keeps only peers with open connections.
            if (from_peer == 0) per_peer_.erase(peer);
            return Refusal::Peer;
        }
        ++from_peer;
        ++open_;
    }
    return Slot(shared_from_this(), peer);
}

void ConnectionLimits::release(const PeerKey& peer) {
    std::lock_guard lock(mutex_);
    --open_;
    auto it = per_peer_.find(peer);
    // The entry is removed when its last connection ends.
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

std::uint64_t ConnectionLimits::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::uint64_t ConnectionLimits::open_from(const PeerKey& peer) const {
    std::lock_guard lock(mutex_);
    auto it = per_peer_.find(peer);
    return it == per_peer_.end() ? 0 : it->second;
}

}  // namespace zelp::inbound
