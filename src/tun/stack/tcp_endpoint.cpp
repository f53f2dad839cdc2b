#include "tun/stack/tcp_endpoint.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "tun/stack/packet_build.hpp"

namespace zelp::tun {

namespace {

// The most payload one packet carries.
constexpr auto kMaxRun = static_cast<std::uint32_t>(kMaxPacketSize - kIpv4HeaderSize - kTcpHeaderSize);

}  // namespace

TcpEndpoint::TcpEndpoint(const TcpEndpointParams& params, TcpEndpointIo& io, TcpTime now)
    : io_(io),
      tuple_(params.tuple),
      // An MSS of 0 (a nonsense option) must not make the sender loop on empty segments.
      mss_(std::clamp<std::uint16_t>(params.mss, 1, kMaxPacketSize - kIpv4HeaderSize - kTcpHeaderSize)),
      piece_limit_(params.segmentation_offload && mss_ >= kMinOffloadSegment ? kMaxRun / mss_ * mss_ : mss_),
      shift_(std::min<std::uint8_t>(params.peer_window_shift, 14)),
      timings_(params.timings),
      snd_nxt_(params.isn + 1),
      snd_una_(params.isn + 1),
      rcv_nxt_(params.first_ack),
      peer_window_(std::uint32_t{kAdvertisedWindow} << shift_),
      timer_(HandshakeTimer{now + timings_.handshake_wait}) {
    // Our own MSS: what the device lets us take. The application's is what we send, not what it may.
    const std::uint16_t announced = params.local_mss != 0 ? params.local_mss : params.mss;
    TcpPacketFields fields{
        .seq = params.isn, .ack = params.first_ack, .flags = kTcpSyn | kTcpAck, .mss = announced};
    // Both windows scale by the application's shift: 65535 << shift lets an upload keep megabytes in
    // flight, and announcing it only when the application scales keeps unscaled peers unscaled.
    if (params.peer_window_shift != 0) fields.window_scale = shift_;
    auto size = tcp_packet_size(fields, 0);
    auto packet = platform::TunPacket::build(*size, [&](std::span<std::uint8_t> out) {
        write_tcp_packet(out, tuple_.destination, tuple_.source, fields, {});
    });
    io_.send_packet(std::move(*packet));
}

void TcpEndpoint::on_segment(const TcpSegment& segment, TcpTime now) {
    switch (state_) {
        case State::Closed:
            return;
        case State::SynAckSent:
            handshake_segment(segment, now);
            return;
        case State::Linger:
            // Only a repeated FIN or data can still arrive: answer it so the application can finish.
            if (segment.flags & kTcpRst) {
                close_now();
            } else if (!segment.payload.empty() || (segment.flags & kTcpFin)) {
                send_ack();
            }
            return;
        case State::Established:
            break;
    }
    if (segment.flags & kTcpRst) {
        close_now();
        return;
    }
    if (segment.flags & kTcpAck) on_ack(segment, now);
    bool ack_now = on_payload(segment);
    if (segment.flags & kTcpFin) {
        auto end = segment.seq + static_cast<std::uint32_t>(segment.payload.size());
        if (receive_open() && end == rcv_nxt_) {
            rcv_nxt_ += 1;
            end_receive(false);
        }
        ack_now = true;
    }
    if (ack_now) send_ack();
    // An ACK may have opened the window or completed the close.
    if (send_blocked()) send_pending(now);
    check_finished(now);
}

void TcpEndpoint::handshake_segment(const TcpSegment& segment, TcpTime now) {
    if (segment.flags & kTcpRst) {
        close_now();
        return;
    }
    if ((segment.flags & kTcpAck) && !(segment.flags & kTcpSyn)) {
        // The acknowledgment number is not checked and any data here is not taken: the application
        // sends it again once it sees it unacknowledged.
        state_ = State::Established;
        timer_ = IdleTimer{};
        last_window_field_ = segment.window;
        send_pending(now);
        check_finished(now);
        return;
    }
    timer_ = HandshakeTimer{now + timings_.handshake_wait};
}

void TcpEndpoint::on_ack(const TcpSegment& segment, TcpTime now) {
    peer_window_ = std::uint32_t{segment.window} << shift_;
    const std::uint32_t ack = segment.ack;
    const bool window_changed = segment.window != last_window_field_;
    last_window_field_ = segment.window;
    if (seq_after(ack, snd_nxt_)) return;  // acknowledges what was never sent
    if (seq_after(ack, snd_una_)) {
        snd_una_ = ack;
        duplicate_acks_ = 0;
        while (!retransmit_.empty() && !seq_after(retransmit_.front().end_seq, ack)) retransmit_.pop_front();
        return;
    }
    // Only a bare acknowledgment counts as a duplicate: data the application sends while ours is
    // outstanding, or a window update, repeats snd_una without saying anything was lost.
    const bool bare = segment.payload.empty() && !(segment.flags & (kTcpFin | kTcpSyn)) && !window_changed;
    if (ack == snd_una_ && !retransmit_.empty() && bare) {
        if (duplicate_acks_ < 255) ++duplicate_acks_;
        if (duplicate_acks_ >= kDuplicateAcksForResend) {
            duplicate_acks_ = 0;
            resend_oldest(now);
        }
    }
}

bool TcpEndpoint::on_payload(const TcpSegment& segment) {
    const auto length = static_cast<std::uint32_t>(segment.payload.size());
    // An empty segment from before rcv_nxt is a window probe or a keep-alive: it asks for an ACK,
    // which also tells the application the window as it is now.
    if (length == 0) return seq_after(rcv_nxt_, segment.seq);
    if (!receive_open()) return true;                   // after the application's FIN: only re-acknowledge
    if (seq_after(segment.seq, rcv_nxt_)) return true;  // beyond a gap: dropped, the ACK asks again
    const std::uint32_t end = segment.seq + length;
    if (!seq_after(end, rcv_nxt_)) return true;  // all old: acknowledge again
    const std::uint32_t skip = rcv_nxt_ - segment.seq;
    const base::ByteView fresh = segment.payload.subspan(skip);
    // Not taken: the acknowledgment says so (with the window as it is) and the application resends.
    if (io_.deliver(fresh) == Delivery::Full) return true;
    rcv_nxt_ += static_cast<std::uint32_t>(fresh.size());
    receiving_ = Receiving::AckOwed;
    return false;
}

void TcpEndpoint::flush(TcpTime now) {
    if (state_ != State::Established) return;
    send_pending(now);  // data segments carry the acknowledgment
    if (receiving_ == Receiving::AckOwed) send_ack();
}

void TcpEndpoint::on_app_data(base::Bytes chunk, TcpTime now) {
    if (!wants_data() || chunk.empty()) return;
    chunk_ = std::move(chunk);
    chunk_offset_ = 0;
    if (state_ == State::Established) send_pending(now);
}

void TcpEndpoint::on_app_end(TcpTime now) {
    if (sending_ != Sending::Open) return;
    sending_ = Sending::FinPending;
    if (state_ == State::Established) {
        send_pending(now);
        check_finished(now);
    }
}

void TcpEndpoint::on_app_abort() {
    if (state_ == State::Closed) return;
    const TcpPacketFields fields{.seq = snd_nxt_, .ack = rcv_nxt_, .flags = kTcpRst | kTcpAck, .window = 0};
    auto size = tcp_packet_size(fields, 0);
    auto packet = platform::TunPacket::build(*size, [&](std::span<std::uint8_t> out) {
        write_tcp_packet(out, tuple_.destination, tuple_.source, fields, {});
    });
    io_.send_packet(std::move(*packet));
    close_now();
}

bool TcpEndpoint::wants_data() const {
    return (state_ == State::SynAckSent || state_ == State::Established) && sending_ == Sending::Open &&
           chunk_offset_ >= chunk_.size();
}

void TcpEndpoint::send_pending(TcpTime now) {
    if (send_blocked()) timer_ = IdleTimer{};
    while (state_ == State::Established) {
        if (chunk_offset_ < chunk_.size()) {
            auto n = static_cast<std::uint32_t>(
                std::min<std::size_t>(piece_limit_, chunk_.size() - chunk_offset_));
            // A window smaller than one segment still lets one segment out when nothing is in flight;
            // a run of segments never goes past the window.
            const std::uint32_t usable =
                std::min(std::max(peer_window_, std::min<std::uint32_t>(n, mss_)), kUsableWindowCap);
            if (n > mss_ && std::uint64_t{in_flight()} + n > usable) {
                // The run shrinks to the whole segments the window still takes.
                const std::uint32_t room = usable > in_flight() ? usable - in_flight() : 0;
                n = std::max<std::uint32_t>(mss_, room / mss_ * mss_);
            }
            if (std::uint64_t{in_flight()} + n > usable) {
                timer_ = WindowRecheckTimer{now + timings_.window_recheck};
                return;
            }
            const bool last = chunk_offset_ + n == chunk_.size();
            send_segment(last ? kTcpPsh | kTcpAck : kTcpAck, base::ByteView(chunk_).subspan(chunk_offset_, n),
                         n, now);
            chunk_offset_ += n;
            if (last) {
                chunk_.clear();
                chunk_offset_ = 0;
            }
        } else if (sending_ == Sending::FinPending) {
            sending_ = Sending::FinSent;
            send_segment(kTcpFin | kTcpAck, {}, 1, now);
        } else {
            return;
        }
    }
}

void TcpEndpoint::send_segment(std::uint8_t flags, base::ByteView payload, std::uint32_t length,
                               TcpTime now) {
    const bool run = payload.size() > mss_;  // several segments, cut by the device
    const TcpPacketFields fields{
        .seq = snd_nxt_, .ack = rcv_nxt_, .flags = flags, .checksum_partial = run, .window = window_field()};
    auto size = tcp_packet_size(fields, payload.size());
    auto packet = platform::TunPacket::build(*size, [&](std::span<std::uint8_t> out) {
        write_tcp_packet(out, tuple_.destination, tuple_.source, fields, payload);
    });
    if (run) packet->set_segment_size(mss_);
    snd_nxt_ += length;
    retransmit_.push_back(RetransmitEntry{now, *packet, length, snd_nxt_});
    if (receiving_ == Receiving::AckOwed) receiving_ = Receiving::Open;  // the segment carries the ACK
    io_.send_packet(std::move(*packet));
}

void TcpEndpoint::on_room() {
    if (state_ == State::Established && receive_open()) send_ack();
}

// The handler's free room, scaled: the window's right edge never moves back, since room shrinks only
// by what rcv_nxt has just advanced over.
std::uint16_t TcpEndpoint::window_field() const {
    return static_cast<std::uint16_t>(std::min<std::size_t>(kAdvertisedWindow, io_.receive_room() >> shift_));
}

void TcpEndpoint::send_ack() {
    const TcpPacketFields fields{
        .seq = snd_nxt_, .ack = rcv_nxt_, .flags = kTcpAck, .window = window_field()};
    auto size = tcp_packet_size(fields, 0);
    auto packet = platform::TunPacket::build(*size, [&](std::span<std::uint8_t> out) {
        write_tcp_packet(out, tuple_.destination, tuple_.source, fields, {});
    });
    if (receiving_ == Receiving::AckOwed) receiving_ = Receiving::Open;
    io_.send_packet(std::move(*packet));
}

void TcpEndpoint::resend_oldest(TcpTime now) {
    RetransmitEntry& oldest = retransmit_.front();
    oldest.sent = now;
    io_.send_packet(oldest.packet);
}

std::optional<TcpTime> TcpEndpoint::timer_deadline() const {
    return std::visit(
        [](const auto& timer) -> std::optional<TcpTime> {
            if constexpr (std::is_same_v<std::decay_t<decltype(timer)>, IdleTimer>) {
                return std::nullopt;
            } else {
                return timer.expires_at;
            }
        },
        timer_);
}

std::optional<TcpTime> TcpEndpoint::next_timer() const {
    if (state_ == State::Closed) return std::nullopt;
    std::optional<TcpTime> next = timer_deadline();
    if (state_ == State::Established && !retransmit_.empty()) {
        const TcpTime resend_at = retransmit_.front().sent + timings_.retransmit_tick;
        if (!next || resend_at < *next) next = resend_at;
    }
    return next;
}

void TcpEndpoint::on_timer(TcpTime now) {
    const std::optional<TcpTime> deadline = timer_deadline();
    const bool expired = deadline && now >= *deadline;
    switch (state_) {
        case State::SynAckSent:
            if (expired) close_now();  // the handshake's timer
            return;
        case State::Linger:
            if (expired) {
                state_ = State::Closed;
                timer_ = IdleTimer{};
            }
            return;
        case State::Closed:
            return;
        case State::Established:
            break;
    }
    if (expired && std::holds_alternative<FinalAckTimer>(timer_)) {
        // The application never acknowledged the end: what is still unacknowledged is given up.
        start_linger(now);
        return;
    }
    if (!retransmit_.empty() && now - retransmit_.front().sent >= timings_.retransmit_tick)
        resend_oldest(now);
    if (expired && send_blocked()) send_pending(now);
    check_finished(now);
}

void TcpEndpoint::on_segments_closed() {
    close_now();
}

void TcpEndpoint::end_receive(bool reset) {
    if (!receive_open()) return;  // the handler has heard the end already
    receiving_ = reset ? Receiving::Aborted : Receiving::FinReceived;
    io_.end_of_stream(reset);
}

void TcpEndpoint::close_now() {
    end_receive(true);
    if (send_open()) sending_ = Sending::Aborted;
    retransmit_.clear();
    timer_ = IdleTimer{};
    state_ = State::Closed;
}

void TcpEndpoint::check_finished(TcpTime now) {
    if (state_ != State::Established || receive_open() || send_open()) return;
    if (retransmit_.empty()) {
        start_linger(now);
    } else if (!std::holds_alternative<FinalAckTimer>(timer_)) {
        timer_ = FinalAckTimer{now + timings_.final_ack_wait};
    }
}

void TcpEndpoint::start_linger(TcpTime now) {
    state_ = State::Linger;
    timer_ = LingerTimer{now + timings_.linger};
}

}  // namespace zelp::tun
