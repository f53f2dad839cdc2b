/*
 * Turns each InboundAction variant into a single line of text, so that test tables can compare
 * classifications as strings. std::visit dispatches to one overload per variant: drops show the
 * reason's debug name, new connections show the tuple, SYN sequence, MSS and window shift, resets
 * show only the tuple, segments show sequence, ack, window, flags and a hex payload, and UDP shows
 * endpoints and a hex payload. Endpoints use the socket-address text and tuples are joined as
 * source>destination.
 */
#pragma once
// One line of text for a classification, so that tables of expectations read like the packets.

#include <fmt/format.h>

#include <string>

#include "base/hex.hpp"
#include "tun/stack/inbound_action.hpp"

namespace zelp::tun::test {

inline std::string endpoint(const Ipv4Endpoint& e) {
    return to_socket_addr(e).to_string();
}
inline std::string tuple_text(const FourTuple& t) {
    return endpoint(t.source) + ">" + endpoint(t.destination);
}

// The effective MSS is shown for an MTU of 1420, the default.
inline std::string describe(const InboundAction& action) {
    struct Visitor {
        std::string operator()(const DropPacket& d) const {
            return fmt::format("drop {}", debug_name(d.reason));
        }
        std::string operator()(const NewConnection& c) const {
            return fmt::format("syn {} seq={} mss={} wscale={}", tuple_text(c.tuple), c.syn_seq,
                               c.effective_mss(1420), c.peer_window_shift);
        }
        std::string operator()(const ResetConnection& r) const { return "rst " + tuple_text(r.tuple); }
        std::string operator()(const DeliverSegment& s) const {
            // {:#04x} counts the "0x" in its width of 4, so flags 2 print as 0x02 and 0x12 as
            // 0x12.
            return fmt::format("segment {} seq={} ack={} window={} flags={:#04x} payload={}",
                               tuple_text(s.tuple), s.segment.seq, s.segment.ack, s.segment.window,
                               s.segment.flags, base::to_hex(s.segment.payload));
        }
        std::string operator()(const UdpIngressView& u) const {
            return fmt::format("udp {}>{} payload={}", endpoint(u.source), endpoint(u.destination),
                               base::to_hex(u.payload));
        }
    };
    // The Visitor has no catch-all overload, so a new InboundAction variant stops this from
    // compiling until it gets its own line format.
    return std::visit(Visitor{}, action);
}

}  // namespace zelp::tun::test
