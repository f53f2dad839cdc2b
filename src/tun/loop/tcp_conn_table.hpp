#pragma once
// The ingress loop's table of live TCP connections: 4-tuple to the sending side of the connection
// task's segment channel. Only the loop touches it, so it has no lock. The loop's rules:
//   a SYN         removes the old entry (closing its channel ends that task), then inserts the new one;
//   an RST        removes the entry;
//   other segments are delivered; a delivery the ended task cannot take removes the entry, and a
//                 segment without an entry is dropped (no RST is sent back).

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tun/stack/four_tuple.hpp"

namespace zelp::tun {

template <class Sender>
class TcpConnTable {
  public:
    enum class Delivery {
        NoEntry,    // no connection on this 4-tuple: the segment is dropped
        Delivered,  // the task's channel took it
        TaskEnded,  // the task is gone; its entry has been removed
    };

    // Takes the entry out, handing its sender back so the caller can close the channel.
    std::optional<Sender> remove(const FourTuple& tuple) {
        auto it = senders_.find(tuple);
        if (it == senders_.end()) return std::nullopt;
        std::optional<Sender> out(std::move(it->second));
        senders_.erase(it);
        return out;
    }

    // Adds the connection, replacing any sender left on the same 4-tuple.
    void insert(const FourTuple& tuple, Sender sender) {
        senders_.insert_or_assign(tuple, std::move(sender));
    }

    Sender* find(const FourTuple& tuple) {
        auto it = senders_.find(tuple);
        return it == senders_.end() ? nullptr : &it->second;
    }

    // try_send(Sender&) offers the segment and says whether the task took it (false: it has ended).
    template <class TrySend>
    Delivery deliver(const FourTuple& tuple, TrySend&& try_send) {
        auto it = senders_.find(tuple);
        if (it == senders_.end()) return Delivery::NoEntry;
        if (try_send(it->second)) return Delivery::Delivered;
        senders_.erase(it);
        return Delivery::TaskEnded;
    }

    std::size_t size() const { return senders_.size(); }

  private:
    std::unordered_map<FourTuple, Sender, FourTupleHash> senders_;  // one per live connection task
};

}  // namespace zelp::tun
