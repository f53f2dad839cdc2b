#pragma once
// The TCP endpoint that answers an application's connection into the TUN device in the remote
// server's name: segments and the current time in, packets, delivered data and state out. No I/O and
// no clock of its own, so every rule can be driven segment by segment on a virtual clock; the
// connection task runs it over the real queues.
//
// It is deliberately small: one retransmission timer, no congestion control, no reassembly (data
// after a gap is dropped and the application sends it again), and a fixed advertised window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "base/bytes.hpp"
#include "platform/tun_packet.hpp"
#include "tun/stack/four_tuple.hpp"
#include "tun/stack/tcp_segment.hpp"

namespace zelp::tun {

using TcpClock = std::chrono::steady_clock;
using TcpTime = TcpClock::time_point;

inline constexpr std::chrono::seconds kHandshakeWait{10};
inline constexpr std::chrono::milliseconds kRetransmitTick{300};
// Data held back by the application's window goes out when its ACKs open the window; something is
// always in flight then (one segment may go whatever the window), so this look is only a backstop. A
// 2 ms poll here cost a third of a core with 200 stalled downloads.
inline constexpr std::chrono::milliseconds kWindowRecheck{300};
// Below this segment size the device's segmentation is not used: runs only pay off for full-sized
// segments, and a tiny MSS would make a run of many hundred packets.
inline constexpr std::uint16_t kMinOffloadSegment = 536;
inline constexpr std::chrono::milliseconds kLinger{200};
// Once both directions have ended, how long unacknowledged data and our FIN are still resent.
inline constexpr std::chrono::seconds kFinalAckWait{10};
inline constexpr std::uint32_t kUsableWindowCap = 0x1000000;
inline constexpr std::uint8_t kDuplicateAcksForResend = 3;

// Serial arithmetic on 32-bit sequence numbers: a is before b when b − a, as a signed number, is
// positive. Correct across the wrap at 2^32.
constexpr bool seq_before(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(b - a) > 0;
}
constexpr bool seq_after(std::uint32_t a, std::uint32_t b) {
    return seq_before(b, a);
}

// What became of data offered to the handler's queue.
enum class Delivery {
    Accepted,  // queued: acknowledge it
    Full,      // the queue is full: drop it unacknowledged, the application sends it again
    Gone,      // the handler has gone: acknowledge it and forget it
};

// Where the endpoint's output goes.
class TcpEndpointIo {
  public:
    virtual ~TcpEndpointIo() = default;
    // A packet for the application, in order.
    virtual void send_packet(platform::TunPacket packet) = 0;
    // The next bytes of the application's stream; the callee copies what it keeps.
    virtual Delivery deliver(base::ByteView data) = 0;
    // The application's stream ended: cleanly (its FIN), or with `reset` (its RST, the connection
    // replaced, a handshake that never completed): the handler must not take that for a clean end.
    virtual void end_of_stream(bool reset) = 0;
    // Bytes deliver() would still take now: the window the application is offered.
    virtual std::size_t receive_room() const { return SIZE_MAX; }
};

// The endpoint's timers; tests shorten them.
struct TcpTimings {
    std::chrono::milliseconds handshake_wait = kHandshakeWait;
    std::chrono::milliseconds retransmit_tick = kRetransmitTick;
    std::chrono::milliseconds window_recheck = kWindowRecheck;
    std::chrono::milliseconds linger = kLinger;
    std::chrono::milliseconds final_ack_wait = kFinalAckWait;
};

struct TcpEndpointParams {
    FourTuple tuple;                     // application (source) and remote (destination)
    std::uint32_t isn = 0;               // our initial sequence number
    std::uint32_t first_ack = 0;         // the application's SYN seq + 1
    std::uint16_t mss = 0;               // effective MSS: what we send at most per segment
    std::uint16_t local_mss = 0;         // what we take (MTU - 40), announced in the SYN-ACK; 0: mss
    std::uint8_t peer_window_shift = 0;  // the application's window-scale shift, 0 to 8
    TcpTimings timings;
    // The device cuts long TCP packets into MSS segments itself (TunPacket::segment_size): data then
    // goes out in packets of up to 64 KiB, each a run of MSS segments, and is acknowledged, resent and
    // counted exactly as those segments would be.
    bool segmentation_offload = false;
};

class TcpEndpoint {
  public:
    enum class State { SynAckSent, Established, Linger, Closed };

    // Sends the SYN-ACK.
    TcpEndpoint(const TcpEndpointParams& params, TcpEndpointIo& io, TcpTime now);
    TcpEndpoint(const TcpEndpoint&) = delete;
    TcpEndpoint& operator=(const TcpEndpoint&) = delete;

    // One segment from the application. In-order data is acknowledged by the next flush (so a burst
    // of segments costs one ACK); everything else that asks for an ACK gets it at once.
    void on_segment(const TcpSegment& segment, TcpTime now);
    // The ingress loop closed the connection's segment channel (RST seen, or the 4-tuple reused).
    void on_segments_closed();
    // Sends the ACK a segment left pending, then whatever data the window lets out.
    void flush(TcpTime now);

    // A chunk the handler wrote; taken only when wants_data().
    void on_app_data(base::Bytes chunk, TcpTime now);
    // The handler ended its direction: a FIN follows the data already taken.
    void on_app_end(TcpTime now);
    // The handler's far side reset (or its relay failed): the application gets an RST at once and the
    // connection closes; what was not yet sent is dropped.
    void on_app_abort();
    // Room for another chunk: everything taken has been sent and the handler's end is not yet known.
    bool wants_data() const;
    // Data waits for the application's window to open.
    bool send_blocked() const { return std::holds_alternative<WindowRecheckTimer>(timer_); }

    // The next time on_timer has something to do: the handshake expiry, the retransmission tick, the
    // end of the final-ACK wait or of the linger. Nothing once closed.
    std::optional<TcpTime> next_timer() const;
    void on_timer(TcpTime now);

    State state() const { return state_; }
    bool closed() const { return state_ == State::Closed; }
    bool receive_open() const { return receiving_ == Receiving::Open || receiving_ == Receiving::AckOwed; }
    bool send_open() const { return sending_ == Sending::Open || sending_ == Sending::FinPending; }

    std::uint32_t snd_nxt() const { return snd_nxt_; }
    std::uint32_t snd_una() const { return snd_una_; }
    std::uint32_t rcv_nxt() const { return rcv_nxt_; }
    // Sent and not yet acknowledged (a FIN counts 1), to the byte, also inside a run: a run is up to
    // 64 KiB, and counting it whole until its end is acknowledged would hold the sender back by that
    // much. Never above the 16 MiB window cap, so the difference cannot wrap. Nothing once closed.
    std::uint32_t in_flight() const { return state_ == State::Closed ? 0 : snd_nxt_ - snd_una_; }
    std::uint16_t window_field() const;  // the window field of the next packet
    // The handler took data after a small window was offered: a window update.
    void on_room();
    std::uint32_t peer_window() const { return peer_window_; }
    std::size_t unacknowledged_segments() const { return retransmit_.size(); }

  private:
    // The application's data towards the handler.
    enum class Receiving {
        Open,         // in-order data is taken, and all of it acknowledged
        AckOwed,      // in-order data was taken: the flush's ACK answers it
        FinReceived,  // the application's FIN was taken: the handler heard a clean end
        Aborted,      // ended without the FIN (RST, replaced, never established): the handler heard a reset
    };
    // The handler's data towards the application.
    enum class Sending {
        Open,        // the handler's chunks are taken as they come
        FinPending,  // the handler ended: the FIN goes once the chunk being sent is out
        FinSent,     // the FIN has gone (resent until acknowledged)
        Aborted,     // ended without the FIN: the connection was reset or dropped
    };

    // The one timer the state keeps. Retransmission has none of its own: the oldest unacknowledged
    // packet's send time says when it is due (while Established).
    struct IdleTimer {};
    struct HandshakeTimer {
        TcpTime expires_at;  // SynAckSent: the handshake is given up
    };
    struct WindowRecheckTimer {
        TcpTime expires_at;  // data waits for the application's window: look again
    };
    struct FinalAckTimer {
        TcpTime expires_at;  // both directions ended: what is unacknowledged is given up
    };
    struct LingerTimer {
        TcpTime expires_at;  // Linger: the connection closes
    };
    using Timer = std::variant<IdleTimer, HandshakeTimer, WindowRecheckTimer, FinalAckTimer, LingerTimer>;

    struct RetransmitEntry {
        TcpTime sent;                // last time it went out
        platform::TunPacket packet;  // exactly as sent, resent as it is
        std::uint32_t length = 0;    // payload bytes (1 for a FIN)
        std::uint32_t end_seq = 0;   // snd_nxt after it
    };

    void handshake_segment(const TcpSegment& segment, TcpTime now);
    void on_ack(const TcpSegment& segment, TcpTime now);
    // Takes the segment's payload; true when an ACK must go out at once.
    bool on_payload(const TcpSegment& segment);
    void send_ack();
    void send_segment(std::uint8_t flags, base::ByteView payload, std::uint32_t length, TcpTime now);
    void send_pending(TcpTime now);
    void resend_oldest(TcpTime now);
    void end_receive(bool reset);
    void close_now();
    void check_finished(TcpTime now);
    void start_linger(TcpTime now);
    std::optional<TcpTime> timer_deadline() const;  // of timer_; none when idle

    TcpEndpointIo& io_;
    FourTuple tuple_;
    std::uint16_t mss_;
    std::uint32_t piece_limit_;  // payload per data packet: one MSS, or a run of them with offload
    std::uint8_t shift_;
    TcpTimings timings_;
    State state_ = State::SynAckSent;

    std::uint32_t snd_nxt_;
    std::uint32_t snd_una_;
    std::uint32_t rcv_nxt_;
    std::uint32_t peer_window_;
    std::uint8_t duplicate_acks_ = 0;
    std::uint16_t last_window_field_ = 0;  // of the last ACK: a window update is not a duplicate
    std::deque<RetransmitEntry> retransmit_;

    Receiving receiving_ = Receiving::Open;
    Sending sending_ = Sending::Open;
    base::Bytes chunk_;             // the handler's chunk being sent
    std::size_t chunk_offset_ = 0;  // bytes of chunk_ already sent
    Timer timer_;                   // set by the constructor: the handshake's
};

}  // namespace zelp::tun
