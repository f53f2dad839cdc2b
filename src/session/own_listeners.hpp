#pragma once
// The client's own TCP listening sockets (the mixed port, the split-DNS TCP port). A direct connection
// to one of them would come straight back in as a new client, which connects again, until the
// process has no descriptors left: a browser's fetch of http://127.0.0.1:1080/ is enough to start it.

#include <mutex>
#include <vector>

#include "base/ip_addr.hpp"

namespace zelp::session {

class OwnListeners {
  public:
    // A socket bound at `local` (its actual address, the port filled in).
    void add(const base::SocketAddr& local);

    // Whether a connection to `target` would reach one of them: the same address and port, or the
    // same port on any local address when the listener is bound to all of them (0.0.0.0 counts as
    // local: Linux connects it to this host).
    bool reaches(const base::SocketAddr& target) const;

  private:
    mutable std::mutex mutex_;                 // start-up adds while connections may already ask
    std::vector<base::SocketAddr> listeners_;  // a handful at most
};

}  // namespace zelp::session
