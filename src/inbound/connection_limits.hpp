#pragma once
// How many mixed-inbound connections may be open at once, in all and from one peer address. Every
// connection holds one or two descriptors until it ends; without a bound, one local program (or a web
// page making the browser connect) could take them all, and with them the client's ability to serve
// anyone.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/ip_addr.hpp"

namespace zelp::inbound {

// Whom a connection counts against: on this machine, the user that owns the peer's socket (every local
// user connects from 127.0.0.1, and any of them may use every address of 127/8, so an address says
// nothing about who it is); elsewhere, the peer's address.
struct PeerKey {
    std::optional<std::uint32_t> uid;  // a local peer's user; none: by address
    base::IpAddr address;  // a remote peer's address; for a local one whose owner is unknown, 127.0.0.1

    std::string to_string() const;  // "user 1000", or the address
    friend auto operator<=>(const PeerKey&, const PeerKey&) = default;
};

// The key of a connection from `peer`: a loopback peer is looked up in the kernel's socket table (a
// quick netlink query); one whose owner cannot be seen counts with every other such local peer.
PeerKey peer_key(const base::SocketAddr& peer);

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
  public:
    // How many connections may be open at once: the configured number, held below what the process's
    // open-file limit can carry (a direct connection holds two descriptors; a share is kept for
    // upstream sessions, DNS, TUN and the control endpoint).
    static std::uint64_t total_for(std::uint64_t configured, std::uint64_t open_file_limit);

    ConnectionLimits(std::uint64_t max_total, std::uint64_t max_per_peer)
        : max_total_(max_total), max_per_peer_(max_per_peer) {}

    // One admitted connection; its place is given back when the slot goes.
    class Slot {
      public:
        Slot(std::shared_ptr<ConnectionLimits> owner, PeerKey peer) : owner_(std::move(owner)), peer_(peer) {}
        Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), peer_(other.peer_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

      private:
        std::shared_ptr<ConnectionLimits> owner_;  // null once moved from
        PeerKey peer_;
    };

    enum class Refusal { Total, Peer };  // which limit was reached

    // A slot for a new connection from `peer`, or the limit it would pass.
    std::variant<Slot, Refusal> admit(const PeerKey& peer);

    std::uint64_t max_total() const { return max_total_; }
    std::uint64_t max_per_peer() const { return max_per_peer_; }
    std::uint64_t open() const;  // connections holding a slot now
    std::uint64_t open_from(const PeerKey& peer) const;

  private:
    void release(const PeerKey& peer);

    const std::uint64_t max_total_;
    const std::uint64_t max_per_peer_;
    mutable std::mutex mutex_;  // held for the counts only
    std::uint64_t open_ = 0;
    std::map<PeerKey, std::uint64_t> per_peer_;  // only peers with open connections
};

}  // namespace zelp::inbound
