#include "tun/stack/tcp_endpoint.hpp"

#include <algorithm>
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
      handshake_deadline_(now + timings_.handshake_wait) {
    // Our own MSS: what the device lets us take. The application's is what we send, not what it may.
    const std::uint16_t announced = params.local_mss != 0 ? params.local_mss : params.mss;
    TcpPacketFields fields{.seq = params.isn, .ack = params.first_ack, .flags = kTcpSyn | kTcpAck, .mss = announced};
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
        if (receive_open_ && end == rcv_nxt_) {
            rcv_nxt_ += 1;
            end_receive(false);
        }
        ack_now = true;
    }
    if (ack_now) send_ack();
    // An ACK may have opened the window or completed the close.
    if (send_blocked_) send_pending(now);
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
        last_window_field_ = segment.window;
        send_pending(now);
        check_finished(now);
        return;
    }
    handshake_deadline_ = now + timings_.handshake_wait;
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
    if (!receive_open_) return true;               // after the application's FIN: only re-acknowledge
    if (seq_after(segment.seq, rcv_nxt_)) return true;  // beyond a gap: dropped, the ACK asks again
    const std::uint32_t end = segment.seq + length;
    if (!seq_after(end, rcv_nxt_)) return true;    // all old: acknowledge again
    const std::uint32_t skip = rcv_nxt_ - segment.seq;
    const base::ByteView fresh = segment.payload.subspan(skip);
    // Not taken: the acknowledgment says so (with the window as it is) and the application resends.
    if (io_.deliver(fresh) == Delivery::Full) return true;
    rcv_nxt_ += static_cast<std::uint32_t>(fresh.size());
    ack_pending_ = true;
    return false;
}

void TcpEndpoint::flush(TcpTime now) {
    if (state_ != State::Established) return;
    send_pending(now);  // data segments carry the acknowledgment
    if (ack_pending_) send_ack();
}

void TcpEndpoint::on_app_data(base::Bytes chunk, TcpTime now) {
    if (!wants_data() || chunk.empty()) return;
    chunk_ = std::move(chunk);
    chunk_offset_ = 0;
    if (state_ == State::Established) send_pending(now);
}

void TcpEndpoint::on_app_end(TcpTime now) {
    if (!send_open_ || fin_wanted_) return;
    fin_wanted_ = true;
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
    return (state_ == State::SynAckSent || state_ == State::Established) && send_open_ && !fin_wanted_ &&
           chunk_offset_ >= chunk_.size();
}

void TcpEndpoint::send_pending(TcpTime now) {
    send_blocked_ = false;
    while (state_ == State::Established) {
        if (chunk_offset_ < chunk_.size()) {
            auto n = static_cast<std::uint32_t>(std::min<std::size_t>(piece_limit_, chunk_.size() - chunk_offset_));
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
                send_blocked_ = true;
                recheck_at_ = now + timings_.window_recheck;
                return;
            }
            const bool last = chunk_offset_ + n == chunk_.size();
            send_segment(last ? kTcpPsh | kTcpAck : kTcpAck, base::ByteView(chunk_).subspan(chunk_offset_, n), n, now);
            chunk_offset_ += n;
            if (last) {
                chunk_.clear();
                chunk_offset_ = 0;
            }
        } else if (fin_wanted_) {
            fin_wanted_ = false;
            send_open_ = false;
            send_segment(kTcpFin | kTcpAck, {}, 1, now);
        } else {
            return;
        }
    }
}

void TcpEndpoint::send_segment(std::uint8_t flags, base::ByteView payload, std::uint32_t length, TcpTime now) {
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
    ack_pending_ = false;
    io_.send_packet(std::move(*packet));
}

void TcpEndpoint::on_room() {
    if (state_ == State::Established && receive_open_) send_ack();
}

// The handler's free room, scaled: the window's right edge never moves back, since room shrinks only
// by what rcv_nxt has just advanced over.
std::uint16_t TcpEndpoint::window_field() const {
    return static_cast<std::uint16_t>(std::min<std::size_t>(kAdvertisedWindow, io_.receive_room() >> shift_));
}

void TcpEndpoint::send_ack() {
    const TcpPacketFields fields{.seq = snd_nxt_, .ack = rcv_nxt_, .flags = kTcpAck, .window = window_field()};
    auto size = tcp_packet_size(fields, 0);
    auto packet = platform::TunPacket::build(*size, [&](std::span<std::uint8_t> out) {
        write_tcp_packet(out, tuple_.destination, tuple_.source, fields, {});
    });
    ack_pending_ = false;
    io_.send_packet(std::move(*packet));
}

void TcpEndpoint::resend_oldest(TcpTime now) {
    RetransmitEntry& oldest = retransmit_.front();
    oldest.sent = now;
    io_.send_packet(oldest.packet);
}

std::optional<TcpTime> TcpEndpoint::next_timer() const {
    switch (state_) {
        case State::SynAckSent:
            return handshake_deadline_;
        case State::Linger:
            return linger_end_;
        case State::Closed:
            return std::nullopt;
        case State::Established:
            break;
    }
    std::optional<TcpTime> next;
    auto earliest = [&next](TcpTime t) {
        if (!next || t < *next) next = t;
    };
    if (!retransmit_.empty()) earliest(retransmit_.front().sent + timings_.retransmit_tick);
    if (send_blocked_) earliest(recheck_at_);
    if (final_ack_deadline_) earliest(*final_ack_deadline_);
    return next;
}

void TcpEndpoint::on_timer(TcpTime now) {
    switch (state_) {
        case State::SynAckSent:
            if (now >= handshake_deadline_) close_now();
            return;
        case State::Linger:
            if (now >= linger_end_) state_ = State::Closed;
            return;
        case State::Closed:
            return;
        case State::Established:
            break;
    }
    if (final_ack_deadline_ && now >= *final_ack_deadline_) {
        // The application never acknowledged the end: what is still unacknowledged is given up.
        state_ = State::Linger;
        linger_end_ = now + timings_.linger;
        return;
    }
    if (!retransmit_.empty() && now - retransmit_.front().sent >= timings_.retransmit_tick) resend_oldest(now);
    if (send_blocked_ && now >= recheck_at_) send_pending(now);
    check_finished(now);
}

void TcpEndpoint::on_segments_closed() { close_now(); }

void TcpEndpoint::end_receive(bool reset) {
    receive_open_ = false;
    if (!end_delivered_) {
        end_delivered_ = true;
        io_.end_of_stream(reset);
    }
}

void TcpEndpoint::close_now() {
    end_receive(true);
    send_open_ = false;
    send_blocked_ = false;
    retransmit_.clear();
    state_ = State::Closed;
}

void TcpEndpoint::check_finished(TcpTime now) {
    if (state_ != State::Established || receive_open_ || send_open_) return;
    if (retransmit_.empty()) {
        state_ = State::Linger;
        linger_end_ = now + timings_.linger;
    } else if (!final_ack_deadline_) {
        final_ack_deadline_ = now + timings_.final_ack_wait;
    }
}

}  // namespace zelp::tun
