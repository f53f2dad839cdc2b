#pragma once
// Two network namespaces for TUN mode with real traffic, shared by the end-to-end tests and benchmarks.
//
//   this process's namespace ("client")        gateway namespace (a child of ours, `unshare -n`)
//   zelp-client, TUN device zt0 10.7.0.2/24     zg0 192.0.2.1/24 + 192.0.2.10/32  zelp-peer :8443
//   zh0 192.0.2.2/24, default via 192.0.2.1 ==== lo  198.51.100.20/32, .21/32      origins
//
// The client routes everything into zt0 but the peer's address. Its rules send 198.51.100.20 and any
// name through the peer, 198.51.100.21 direct (with split_direct: a /32 pinned around the device), and
// block 198.51.100.22 and blocked.test. The peer runs in a mount namespace of its own whose /etc/hosts
// maps origin.test to 198.51.100.20, so names reach the origin through it.
//
// ZELP_E2E_GDB set in the environment runs the client under gdb in batch mode: when it dies, every
// thread's stack is among its lines.
//
// Must be built inside the private namespace the process entered (enter_private_network_namespace).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace zelp::e2e {

struct TunTopologyOptions {
    bool split_direct = true;     // direct traffic around the device rather than through the default upstream
    bool verbose_routes = false;  // ZELP_VERBOSE_ROUTES for the client (every route line)
};

class TunTopology {
  public:
    static constexpr const char* kProxiedOrigin = "198.51.100.20";  // routed through the peer
    static constexpr const char* kDirectOrigin = "198.51.100.21";   // routed direct
    static constexpr const char* kBlockedOrigin = "198.51.100.22";  // blocked by a rule (nobody listens)
    static constexpr const char* kOriginName = "origin.test";       // the peer's /etc/hosts: 198.51.100.20
    static constexpr const char* kBlockedName = "blocked.test";     // blocked by a rule
    static constexpr const char* kPeerAddress = "192.0.2.10";
    static constexpr int kPeerPort = 8443;

    // Builds both namespaces, starts the peer and the client, and waits until the client serves with
    // its device up and its routes applied. Throws std::runtime_error on any failure.
    explicit TunTopology(TunTopologyOptions options = {});
    ~TunTopology();
    TunTopology(const TunTopology&) = delete;
    TunTopology& operator=(const TunTopology&) = delete;

    // A shell command prefixed so that it runs in the gateway namespace.
    std::string in_gateway(const std::string& command) const;
    // Starts a long-running process in the gateway namespace; it lives as long as this object.
    ChildProcess& start_in_gateway(const std::vector<std::string>& argv);
    // Waits until something in the gateway namespace listens on TCP `port`; throws after 10 s.
    void wait_for_gateway_listener(int port) const;
    // Runs a shell command in this namespace; throws with its output when it fails.
    static std::string must(const std::string& command);

    ChildProcess& client() { return *client_; }
    ChildProcess& peer() { return *peer_; }
    pid_t gateway_pid() const { return gateway_->pid(); }
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> gateway_;  // holds the gateway namespace open
    std::unique_ptr<ChildProcess> peer_;
    std::vector<std::unique_ptr<ChildProcess>> others_;  // origins and the like
    std::unique_ptr<ChildProcess> client_;
};

// Lines joined for an error message, one per line.
std::string testing_lines(const std::vector<std::string>& lines);

}  // namespace zelp::e2e
