#pragma once
// How many mixed-inbound connections may be open at once, in all and from one peer address. Every
// connection holds one or two descriptors until it ends; without a bound, one local program (or a web
// page making the browser connect) could take them all, and with them the client's ability to serve
// anyone.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "base/ip_addr.hpp"

namespace zelp::inbound {

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    ConnectionLimits(std::uint64_t max_total, std::uint64_t max_per_peer)
        : max_total_(max_total), max_per_peer_(max_per_peer) {}

    // One admitted connection; its place is given back when the slot goes.
    class Slot {
    public:
        Slot(std::shared_ptr<ConnectionLimits> owner, base::IpAddr peer) : owner_(std::move(owner)), peer_(peer) {}
        Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), peer_(other.peer_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        std::shared_ptr<ConnectionLimits> owner_;  // null once moved from
        base::IpAddr peer_;
    };

    enum class Refusal { Total, Peer };  // which limit was reached

    // A slot for a new connection from `peer`, or the limit it would pass.
    std::variant<Slot, Refusal> admit(const base::IpAddr& peer);

    std::uint64_t max_total() const { return max_total_; }
    std::uint64_t max_per_peer() const { return max_per_peer_; }
    std::uint64_t open() const;                      // connections holding a slot now
    std::uint64_t open_from(const base::IpAddr& peer) const;

private:
    void release(const base::IpAddr& peer);

    const std::uint64_t max_total_;
    const std::uint64_t max_per_peer_;
    mutable std::mutex mutex_;                     // held for the counts only
    std::uint64_t open_ = 0;
    std::map<base::IpAddr, std::uint64_t> per_peer_;  // only peers with open connections
};

}  // namespace zelp::inbound
