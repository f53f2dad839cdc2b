#include "session/own_listeners.hpp"

#include "platform/local_addresses.hpp"

namespace zelp::session {

namespace {

bool is_unspecified(const base::IpAddr& a) {
    return a == base::IpAddr() || a == base::IpAddr::v6({});
}

}  // namespace

void OwnListeners::add(const base::SocketAddr& local) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(local);
}

bool OwnListeners::reaches(const base::SocketAddr& target) const {
    bool port_matches = false;
    bool wildcard = false;
    {
        std::lock_guard lock(mutex_);
        for (const base::SocketAddr& l : listeners_) {
            if (l.port() != target.port()) continue;
            if (l.ip() == target.ip()) return true;
            port_matches = true;
            wildcard = wildcard || is_unspecified(l.ip());
            // 0.0.0.0 reaches whatever listens on this host's addresses.
            if (is_unspecified(target.ip()) && platform::is_local_address(l.ip())) return true;
        }
    }
    // The interface list is asked only when a port already matched a listener on all addresses.
    return port_matches && wildcard && platform::is_local_address(target.ip());
}

}  // namespace zelp::session
