// The TUN TCP endpoint segment by segment on a virtual clock: what it sends back for each segment
// and tick (read back with the packet parser), what it hands the handler, and its state through the
// handshake, data both ways, loss, windows, both closes and resets, also across the 2^32 wrap.

#include "tun/stack/tcp_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tun/stack/checksum.hpp"
#include "tun/stack/packet_build.hpp"
#include "tun/stack/packet_parse.hpp"

namespace zelp::tun {
namespace {

using namespace std::chrono_literals;
using State = TcpEndpoint::State;

const Ipv4Endpoint kApp{0x0A070002, 40000};  // 10.7.0.2
const Ipv4Endpoint kPeer{0xC6336414, 8080};  // 198.51.100.20
const TcpTime kStart{};

struct Sent {
    std::uint32_t seq, ack;
    std::uint8_t flags;
    std::uint16_t window;
    std::string payload;
    TcpOptions options;
    base::Bytes bytes;               // the packet as it went out
    std::uint16_t segment_size = 0;  // a run of segments the device cuts, or 0
};

Sent parse_sent(const platform::TunPacket& packet) {
    auto ip = parse_ipv4(packet.view());
    EXPECT_TRUE(ip.has_value());
    EXPECT_EQ(ip->source, kPeer.addr);
    EXPECT_EQ(ip->destination, kApp.addr);
    auto tcp = parse_tcp(ip->payload);
    EXPECT_TRUE(tcp.has_value());
    EXPECT_EQ(tcp->source_port, kPeer.port);
    EXPECT_EQ(tcp->destination_port, kApp.port);
    return Sent{tcp->seq,
                tcp->ack,
                tcp->flags,
                tcp->window,
                std::string(tcp->payload.begin(), tcp->payload.end()),
                scan_tcp_options(tcp->options),
                base::Bytes(packet.view().begin(), packet.view().end()),
                packet.segment_size()};
}

struct RecordingIo : TcpEndpointIo {
    std::vector<Sent> sent;
    std::string delivered;
    int ends = 0;
    int resets = 0;  // of the ends, those that were not a clean FIN
    Delivery answer = Delivery::Accepted;
    std::size_t room = SIZE_MAX;  // what the handler's queue still takes

    void send_packet(platform::TunPacket packet) override { sent.push_back(parse_sent(packet)); }
    Delivery deliver(base::ByteView data) override {
        if (answer != Delivery::Full) delivered.append(data.begin(), data.end());
        return answer;
    }
    void end_of_stream(bool reset) override {
        ++ends;
        if (reset) ++resets;
    }
    std::size_t receive_room() const override { return room; }

    std::vector<Sent> take() { return std::exchange(sent, {}); }
};

base::Bytes bytes_of(const std::string& s) {
    return base::Bytes(s.begin(), s.end());
}

// One connection: our ISN `isn`, the application's SYN at `app_isn`.
struct Conn {
    RecordingIo io;
    std::uint32_t isn;
    std::uint32_t app_isn;
    TcpEndpoint ep;
    TcpTime now = kStart;
    std::string keep;  // payload of the last segment, alive while the endpoint reads it

    explicit Conn(std::uint32_t our_isn = 1000, std::uint32_t their_isn = 5000, std::uint16_t mss = 1380,
                  std::uint8_t shift = 0, bool offload = false, std::uint16_t local_mss = 0)
        : isn(our_isn),
          app_isn(their_isn),
          ep(TcpEndpointParams{{kApp, kPeer}, our_isn, their_isn + 1, mss, local_mss, shift, {}, offload}, io,
             kStart) {}

    void segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const std::string& payload = "",
                 std::uint16_t window = 0xFFFF) {
        keep = payload;
        TcpSegment s{seq, ack, window, flags,
                     base::ByteView(reinterpret_cast<const std::uint8_t*>(keep.data()), keep.size())};
        ep.on_segment(s, now);
        ep.flush(now);
    }
    // The application's ACK of everything we sent so far.
    void ack_all(std::uint16_t window = 0xFFFF) { segment(kTcpAck, app_next(), ep.snd_nxt(), "", window); }
    std::uint32_t app_next() const { return ep.rcv_nxt(); }

    void establish() {
        io.take();
        segment(kTcpAck, app_isn + 1, isn + 1);
        ASSERT_EQ(ep.state(), State::Established);
    }
    void advance(std::chrono::milliseconds d) {
        now += d;
        ep.on_timer(now);
    }
    void write(const std::string& s) { ep.on_app_data(bytes_of(s), now); }
};

// ---- handshake ----

// Our window is scaled by the application's own shift, announced only when it scales.
TEST(TcpEndpointHandshake, SynAckAnnouncesMssAndTheApplicationsShiftOnlyWhenItScales) {
    struct Case {
        std::uint8_t shift;
        std::optional<std::uint8_t> announced;
    };
    for (Case c : {Case{0, std::nullopt}, Case{7, 7}, Case{8, 8}}) {
        Conn conn(0xFFFFFFF0, 5000, 1380, c.shift);
        ASSERT_EQ(conn.io.sent.size(), 1u);
        const Sent& synack = conn.io.sent[0];
        EXPECT_EQ(synack.flags, kTcpSyn | kTcpAck);
        EXPECT_EQ(synack.seq, 0xFFFFFFF0u);
        EXPECT_EQ(synack.ack, 5001u);
        EXPECT_EQ(synack.window, 0xFFFF);
        EXPECT_EQ(synack.options.mss, std::optional<std::uint16_t>(1380));
        EXPECT_EQ(synack.options.window_scale, c.announced) << int(c.shift);
        EXPECT_EQ(conn.ep.snd_nxt(), 0xFFFFFFF1u);
        EXPECT_EQ(conn.ep.peer_window(), 0xFFFFu << c.shift);
    }
}

// The SYN-ACK tells the application what we can take (the device's MTU - 40), whatever it announced:
// its own MSS is only what we send. Below 536 no runs are sent for the device to cut.
TEST(TcpEndpointHandshake, SynAckAnnouncesOurOwnMssAndSmallSegmentsAreNotRun) {
    Conn small(1000, 5000, 500, 0, true, 1380);
    EXPECT_EQ(small.io.sent.at(0).options.mss, std::optional<std::uint16_t>(1380));
    small.establish();
    small.write(std::string(4000, 's'));
    auto pieces = small.io.take();
    ASSERT_FALSE(pieces.empty());
    for (const auto& p : pieces) EXPECT_LE(p.payload.size(), 500u);
    Conn full(1000, 5000, 1380, 0, true, 1380);
    full.establish();
    full.write(std::string(4000, 'f'));
    auto runs = full.io.take();
    ASSERT_EQ(runs.size(), 1u);  // one run of three segments, cut by the device
    EXPECT_EQ(runs[0].segment_size, 1380);
}

// How the application's stream ends, as the handler is told: a FIN is a clean end; an RST, or a
// handshake that never completed, is not. The handler's abort answers with an RST.
TEST(TcpEndpointClose, EndsAreCleanOnlyAfterAFin) {
    Conn fin;
    fin.establish();
    fin.segment(kTcpAck | kTcpFin, 5001, 1001);
    EXPECT_EQ(fin.io.ends, 1);
    EXPECT_EQ(fin.io.resets, 0);
    Conn rst;
    rst.establish();
    rst.segment(kTcpRst, 5001, 0);
    EXPECT_EQ(rst.io.resets, 1);
    Conn never;
    never.advance(10s);
    EXPECT_EQ(never.io.resets, 1);
    Conn aborted;
    aborted.establish();
    aborted.write("abc");
    aborted.io.take();
    aborted.ep.on_app_abort();
    auto out = aborted.io.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kTcpRst | kTcpAck);
    EXPECT_EQ(out[0].seq, 1004u);
    EXPECT_TRUE(aborted.ep.closed());
    EXPECT_EQ(aborted.io.resets, 1);
}

TEST(TcpEndpointHandshake, WaitRestartsOnOtherSegmentsAndExpiresAfterTenSeconds) {
    Conn conn;
    conn.advance(9s);
    conn.segment(kTcpSyn, 5000, 0);  // not the handshake ACK: discarded, the wait starts again
    conn.advance(9s);
    EXPECT_EQ(conn.ep.state(), State::SynAckSent);
    EXPECT_EQ(conn.ep.next_timer(), conn.now + 1s);
    conn.advance(1s);
    EXPECT_EQ(conn.ep.state(), State::Closed);
    EXPECT_EQ(conn.io.ends, 1);
    EXPECT_EQ(conn.io.sent.size(), 1u);  // the SYN-ACK is never sent again
}

TEST(TcpEndpointHandshake, AckEstablishesWithoutTakingItsDataAndRstEnds) {
    Conn conn;
    conn.segment(kTcpAck, 5001, 12345, "early");  // the ack number is not checked
    EXPECT_EQ(conn.ep.state(), State::Established);
    EXPECT_EQ(conn.io.delivered, "");
    EXPECT_EQ(conn.ep.rcv_nxt(), 5001u);

    Conn reset;
    reset.segment(kTcpRst, 5001, 0);
    EXPECT_EQ(reset.ep.state(), State::Closed);
    EXPECT_EQ(reset.io.ends, 1);

    Conn gone;
    gone.ep.on_segments_closed();
    EXPECT_EQ(gone.ep.state(), State::Closed);
    EXPECT_EQ(gone.io.ends, 1);
}

TEST(TcpEndpointHandshake, DataWrittenBeforeTheHandshakeLeavesOnceEstablished) {
    Conn conn;
    conn.write("banner");
    EXPECT_EQ(conn.io.sent.size(), 1u);  // the SYN-ACK only
    EXPECT_FALSE(conn.ep.wants_data());
    conn.establish();
    conn.ep.flush(conn.now);
    auto out = conn.io.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, "banner");
    EXPECT_EQ(out[0].seq, 1001u);
}

// ---- data ----

TEST(TcpEndpointData, InOrderDataIsDeliveredAndAcknowledgedOncePerFlush) {
    Conn conn;
    conn.establish();
    conn.segment(kTcpAck | kTcpPsh, 5001, 1001, "hello ");
    auto out = conn.io.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, kTcpAck);
    EXPECT_EQ(out[0].seq, 1001u);
    EXPECT_EQ(out[0].ack, 5007u);
    EXPECT_EQ(out[0].window, 0xFFFF);

    // A burst handled before one flush costs one ACK.
    std::string a = "wor", b = "ld";
    conn.ep.on_segment(TcpSegment{5007, 1001, 0xFFFF, kTcpAck,
                                  base::ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())},
                       conn.now);
    conn.ep.on_segment(TcpSegment{5010, 1001, 0xFFFF, kTcpAck,
                                  base::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())},
                       conn.now);
    EXPECT_TRUE(conn.io.sent.empty());
    conn.ep.flush(conn.now);
    out = conn.io.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 5012u);
    EXPECT_EQ(conn.io.delivered, "hello world");
}

TEST(TcpEndpointData, OverlapsDeliverOnlyNewBytesGapsAndOldDataAreReAcknowledged) {
    struct Case {
        const char* what;
        std::uint32_t seq;
        std::string payload;
        std::string delivered;  // in total after the segment
        std::uint32_t ack;      // of the ACK it draws
    };
    // rcv_nxt is 5006 after "abcde".
    const Case cases[] = {
        {"overlap", 5004, "defgh", "abcdefgh", 5009},
        {"all old", 5002, "bcd", "abcde", 5006},
        {"beyond a gap", 5008, "xyz", "abcde", 5006},
        {"exactly next", 5006, "f", "abcdef", 5007},
    };
    for (const Case& c : cases) {
        Conn conn;
        conn.establish();
        conn.segment(kTcpAck, 5001, 1001, "abcde");
        conn.io.take();
        conn.segment(kTcpAck, c.seq, 1001, c.payload);
        auto out = conn.io.take();
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0].ack, c.ack) << c.what;
        EXPECT_EQ(conn.io.delivered, c.delivered) << c.what;
    }
}

TEST(TcpEndpointData, AFullHandlerQueueLeavesDataUnacknowledgedAGoneHandlerStillAcknowledges) {
    Conn full;
    full.establish();
    full.io.answer = Delivery::Full;
    full.io.room = 0;
    full.segment(kTcpAck, 5001, 1001, "abc");
    auto refused = full.io.take();  // an ACK of what came before, with the window shut
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].ack, 5001u);
    EXPECT_EQ(refused[0].window, 0);
    EXPECT_EQ(full.ep.rcv_nxt(), 5001u);
    full.io.room = SIZE_MAX;
    full.io.answer = Delivery::Accepted;
    full.segment(kTcpAck, 5001, 1001, "abc");  // the application's retransmission
    EXPECT_EQ(full.io.delivered, "abc");
    EXPECT_EQ(full.io.take().at(0).ack, 5004u);

    Conn gone;
    gone.establish();
    gone.io.answer = Delivery::Gone;
    gone.segment(kTcpAck, 5001, 1001, "abc");
    EXPECT_EQ(gone.io.take().at(0).ack, 5004u);
}

TEST(TcpEndpointData, WritesSplitAtTheMssWithPshOnlyOnTheLastPiece) {
    Conn conn;
    conn.establish();
    conn.write(std::string(4000, 'x'));
    auto out = conn.io.take();
    ASSERT_EQ(out.size(), 3u);
    const std::size_t sizes[] = {1380, 1380, 1240};
    std::uint32_t seq = 1001;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].payload.size(), sizes[i]);
        EXPECT_EQ(out[i].seq, seq);
        EXPECT_EQ(out[i].ack, 5001u);
        EXPECT_EQ(out[i].flags, i == 2 ? (kTcpPsh | kTcpAck) : kTcpAck);
        seq += static_cast<std::uint32_t>(sizes[i]);
    }
    EXPECT_EQ(conn.ep.in_flight(), 4000u);
    EXPECT_TRUE(conn.ep.wants_data());
    // Partial and full acknowledgment free what they cover, to the byte; a segment stays queued for
    // resending until it is wholly covered.
    conn.segment(kTcpAck, 5001, 1001 + 1380 + 100);
    EXPECT_EQ(conn.ep.in_flight(), 4000u - 1480u);
    EXPECT_EQ(conn.ep.unacknowledged_segments(), 2u);
    conn.ack_all();
    EXPECT_EQ(conn.ep.in_flight(), 0u);
    EXPECT_EQ(conn.ep.snd_una(), 1001u + 4000u);
    EXPECT_EQ(conn.ep.unacknowledged_segments(), 0u);
}

TEST(TcpEndpointData, AckBeyondWhatWasSentIsIgnored) {
    Conn conn;
    conn.establish();
    conn.write("abc");
    conn.segment(kTcpAck, 5001, 1001 + 10);
    EXPECT_EQ(conn.ep.snd_una(), 1001u);
    EXPECT_EQ(conn.ep.in_flight(), 3u);
}

// ---- loss ----

TEST(TcpEndpointLoss, ThirdDuplicateAckResendsTheOldestExactlyOnce) {
    Conn conn;
    conn.establish();
    conn.write(std::string(2760, 'y'));
    auto first = conn.io.take();
    ASSERT_EQ(first.size(), 2u);
    conn.segment(kTcpAck, 5001, 1001);
    conn.segment(kTcpAck, 5001, 1001);
    EXPECT_TRUE(conn.io.sent.empty());
    conn.segment(kTcpAck, 5001, 1001);
    auto resent = conn.io.take();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].bytes, first[0].bytes);  // the stored packet, byte for byte
    // The count started again: the next two duplicates resend nothing, the third does.
    conn.segment(kTcpAck, 5001, 1001);
    conn.segment(kTcpAck, 5001, 1001);
    EXPECT_TRUE(conn.io.sent.empty());
    conn.segment(kTcpAck, 5001, 1001);
    EXPECT_EQ(conn.io.take().size(), 1u);
}

TEST(TcpEndpointLoss, DataAndWindowUpdatesAreNotDuplicateAcks) {
    Conn conn;
    conn.establish();
    conn.write("zzz");
    conn.io.take();
    conn.segment(kTcpAck, 5001, 1001, "a");
    conn.segment(kTcpAck, 5002, 1001, "b");
    conn.segment(kTcpAck, 5003, 1001, "c");
    conn.segment(kTcpAck, 5004, 1001, "", 0x8000);  // a window update
    for (const Sent& s : conn.io.take()) EXPECT_TRUE(s.payload.empty()) << "resent " << s.payload;
}

TEST(TcpEndpointLoss, OldestIsResentEvery300msUntilAcknowledged) {
    Conn conn;
    conn.establish();
    conn.write("first");
    conn.advance(100ms);
    conn.write("second");
    auto original = conn.io.take();
    ASSERT_EQ(original.size(), 2u);
    EXPECT_EQ(conn.ep.next_timer(), kStart + 300ms);
    conn.advance(199ms);
    EXPECT_TRUE(conn.io.sent.empty());
    conn.advance(1ms);  // 300 ms after it was sent
    for (int round = 0; round < 3; ++round) {
        auto out = conn.io.take();
        ASSERT_EQ(out.size(), 1u) << round;  // one entry per tick, the oldest
        EXPECT_EQ(out[0].bytes, original[0].bytes);
        conn.advance(300ms);
    }
    // Once the first is acknowledged, the second (sent long ago) goes at the next tick.
    conn.io.take();
    conn.segment(kTcpAck, 5001, 1006);
    conn.advance(300ms);
    auto out = conn.io.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, original[1].bytes);
}

// ---- windows ----

// The held-back data goes when an ACK opens the window; no poll runs meanwhile (something is always in
// flight then, so the retransmission tick is the only timer).
TEST(TcpEndpointWindow, ZeroWindowLetsOneSegmentOutThenWaitsForAcks) {
    Conn conn;
    conn.establish();
    conn.segment(kTcpAck, 5001, 1001, "", 0);  // the application's window closes
    EXPECT_EQ(conn.ep.peer_window(), 0u);
    conn.write(std::string(3000, 'w'));
    auto out = conn.io.take();
    ASSERT_EQ(out.size(), 1u);  // nothing in flight: one segment goes anyway
    EXPECT_TRUE(conn.ep.send_blocked());
    EXPECT_FALSE(conn.ep.wants_data());
    EXPECT_EQ(conn.ep.next_timer(), conn.now + 300ms);
    conn.segment(kTcpAck, 5001, 1001 + 1380, "", 0);  // acknowledged, window still 0
    out = conn.io.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, 1001u + 1380u);
    conn.segment(kTcpAck, 5001, 1001 + 2760, "", 0xFFFF);  // opens
    out = conn.io.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 240u);
    EXPECT_FALSE(conn.ep.send_blocked());
}

TEST(TcpEndpointWindow, ScaledWindowIsHonouredAndCappedAt16MiB) {
    Conn scaled(1000, 5000, 1000, 2);
    scaled.establish();
    scaled.segment(kTcpAck, 5001, 1001, "", 1000);  // 4000 bytes
    scaled.write(std::string(6000, 's'));
    EXPECT_EQ(scaled.io.take().size(), 4u);
    EXPECT_TRUE(scaled.ep.send_blocked());

    Conn big(1000, 5000, 65000, 14);
    big.establish();
    big.segment(kTcpAck, 5001, 1001, "", 0xFFFF);  // 1 GiB, far above the cap
    for (int i = 0; i < 300 && big.ep.wants_data(); ++i) big.write(std::string(65000, 'b'));
    EXPECT_TRUE(big.ep.send_blocked());
    EXPECT_LE(big.ep.in_flight(), kUsableWindowCap);
    EXPECT_GT(big.ep.in_flight() + 65000, kUsableWindowCap);
}

// ---- closing ----

TEST(TcpEndpointClose, ApplicationFinFirstThenOurs) {
    Conn conn;
    conn.establish();
    conn.segment(kTcpAck | kTcpFin, 5001, 1001, "bye");
    EXPECT_EQ(conn.io.delivered, "bye");
    EXPECT_EQ(conn.io.ends, 1);
    EXPECT_EQ(conn.ep.rcv_nxt(), 5005u);
    EXPECT_EQ(conn.io.take().at(0).ack, 5005u);
    EXPECT_FALSE(conn.ep.receive_open());
    // Our data still flows and is still acknowledged and resent after the application's FIN.
    conn.write("reply");
    conn.advance(300ms);
    EXPECT_EQ(conn.io.take().size(), 2u);  // the data and its resend
    conn.segment(kTcpAck, 5005, 1006);
    EXPECT_EQ(conn.ep.in_flight(), 0u);
    conn.ep.on_app_end(conn.now);
    auto fin = conn.io.take();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].flags, kTcpFin | kTcpAck);
    EXPECT_EQ(fin[0].seq, 1006u);
    EXPECT_EQ(conn.ep.in_flight(), 1u);
    EXPECT_EQ(conn.ep.state(), State::Established);
    conn.segment(kTcpAck, 5005, 1007);
    EXPECT_EQ(conn.ep.state(), State::Linger);
    // A repeated FIN in the linger is answered; 200 ms later the connection is gone.
    conn.segment(kTcpAck | kTcpFin, 5004, 1007);
    EXPECT_EQ(conn.io.take().at(0).ack, 5005u);
    conn.advance(199ms);
    EXPECT_EQ(conn.ep.state(), State::Linger);
    conn.advance(1ms);
    EXPECT_EQ(conn.ep.state(), State::Closed);
    EXPECT_EQ(conn.io.ends, 1);
}

TEST(TcpEndpointClose, OurFinFirstFollowsTheDataThenTheApplications) {
    Conn conn;
    conn.establish();
    conn.write("data");
    conn.ep.on_app_end(conn.now);
    auto out = conn.io.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].flags, kTcpFin | kTcpAck);
    EXPECT_EQ(out[1].seq, 1005u);
    EXPECT_FALSE(conn.ep.send_open());
    EXPECT_FALSE(conn.ep.wants_data());
    conn.segment(kTcpAck, 5001, 1006);
    EXPECT_EQ(conn.ep.state(), State::Established);  // the application may still send
    conn.segment(kTcpAck, 5001, 1006, "more");
    conn.segment(kTcpAck | kTcpFin, 5005, 1006);
    EXPECT_EQ(conn.io.delivered, "more");
    EXPECT_EQ(conn.ep.state(), State::Linger);
}

TEST(TcpEndpointClose, SimultaneousFinsAndAFinBeyondAGap) {
    Conn conn;
    conn.establish();
    conn.ep.on_app_end(conn.now);
    conn.io.take();
    conn.segment(kTcpAck | kTcpFin, 5003, 1001);  // beyond a gap: not accepted, ACK of the old rcv_nxt
    EXPECT_TRUE(conn.ep.receive_open());
    EXPECT_EQ(conn.io.take().at(0).ack, 5001u);
    conn.segment(kTcpAck | kTcpFin, 5001, 1001, "ab");  // crosses ours: our FIN is not yet acknowledged
    EXPECT_EQ(conn.io.delivered, "ab");
    EXPECT_EQ(conn.ep.state(), State::Established);
    conn.segment(kTcpAck, 5004, 1002);
    EXPECT_EQ(conn.ep.state(), State::Linger);
}

TEST(TcpEndpointClose, UnacknowledgedEndIsGivenUpAfterTheFinalWait) {
    Conn conn;
    conn.establish();
    conn.ep.on_app_end(conn.now);
    conn.segment(kTcpAck | kTcpFin, 5001, 1001);  // the application never acknowledges our FIN
    EXPECT_EQ(conn.ep.state(), State::Established);
    conn.io.take();
    for (int i = 0; i < 33; ++i) conn.advance(300ms);
    EXPECT_EQ(conn.io.take().size(), 33u);  // the FIN, every 300 ms
    conn.advance(100ms);                    // 10 s
    EXPECT_EQ(conn.ep.state(), State::Linger);
    conn.advance(200ms);
    EXPECT_EQ(conn.ep.state(), State::Closed);
}

TEST(TcpEndpointClose, RstOrAClosedSegmentChannelEndsAtOnce) {
    for (bool rst : {true, false}) {
        Conn conn;
        conn.establish();
        conn.write("unacknowledged");
        if (rst) {
            conn.segment(kTcpRst, 5001, 0);
        } else {
            conn.ep.on_segments_closed();
        }
        EXPECT_EQ(conn.ep.state(), State::Closed);
        EXPECT_EQ(conn.io.ends, 1);
        EXPECT_FALSE(conn.ep.wants_data());
        conn.io.take();
        conn.advance(300ms);
        EXPECT_TRUE(conn.io.sent.empty());
        EXPECT_EQ(conn.ep.next_timer(), std::nullopt);
    }
}

// ---- sequence wrap ----

// ---- the window offered to the application ----

// The window field is the handler's free room, scaled by the application's shift, at most 65535;
// the handler's reads after a small window bring a window update, and a window probe is answered.
TEST(TcpEndpointWindow, OfferedWindowFollowsTheHandlersRoom) {
    struct Case {
        std::size_t room;
        std::uint8_t shift;
        std::uint16_t field;
    };
    for (Case c : {Case{SIZE_MAX, 7, 0xFFFF}, Case{16u << 20, 7, 0xFFFF}, Case{1u << 20, 7, 8192},
                   Case{1000, 0, 1000}, Case{100, 7, 0}, Case{0, 0, 0}}) {
        Conn conn(1000, 5000, 1380, c.shift);
        conn.establish();
        conn.io.room = c.room;
        conn.segment(kTcpAck, 5001, 1001, "data");
        auto out = conn.io.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].window, c.field) << c.room << " >> " << int(c.shift);
    }
    Conn conn;
    conn.establish();
    conn.io.room = 0;
    conn.segment(kTcpAck, 5001, 1001, "fill");
    EXPECT_EQ(conn.io.take().at(0).window, 0);
    conn.io.room = 50000;
    conn.ep.on_room();
    auto update = conn.io.take();
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].ack, 5005u);
    EXPECT_EQ(update[0].window, 50000);
    // A probe (or keep-alive): an empty segment just before rcv_nxt. A plain ACK gets no answer.
    conn.segment(kTcpAck, 5004, 1001);
    EXPECT_EQ(conn.io.take().size(), 1u);
    conn.segment(kTcpAck, 5005, 1001);
    EXPECT_TRUE(conn.io.take().empty());
}

// ---- runs of segments (the device cuts them) ----

// The TCP checksum field of a run holds the pseudo-header's sum: the kernel's sum over the segment,
// started from it, gives the checksum of the whole segment.
std::uint16_t completed_checksum(const Sent& run) {
    const base::ByteView tcp = base::ByteView(run.bytes).subspan(kIpv4HeaderSize);
    base::Bytes zeroed(tcp.begin(), tcp.end());
    const std::uint16_t partial = static_cast<std::uint16_t>(zeroed[16] << 8 | zeroed[17]);
    zeroed[16] = zeroed[17] = 0;
    return checksum_finish(checksum_add(partial, zeroed));
}
std::uint16_t full_checksum(const Sent& run) {
    const base::ByteView tcp = base::ByteView(run.bytes).subspan(kIpv4HeaderSize);
    base::Bytes zeroed(tcp.begin(), tcp.end());
    zeroed[16] = zeroed[17] = 0;
    std::uint64_t pseudo = std::uint64_t{kPeer.addr} + kApp.addr + kProtocolTcp + zeroed.size();
    return checksum_finish(checksum_add(pseudo, zeroed));
}

TEST(TcpEndpointOffload, RunsOfMssSegmentsFillTheWindowAndNeverPassIt) {
    struct Case {
        const char* what;
        std::uint16_t window;           // the application's window field
        std::uint8_t shift;             // and its scale
        std::size_t write;              // one chunk
        std::vector<std::size_t> runs;  // payload per packet before the window closes
    };
    const Case cases[] = {
        {"a chunk within one segment goes as it is", 0xFFFF, 0, 700, {700}},
        {"a chunk of many segments goes as one run", 0xFFFF, 0, 4000, {4000}},
        {"a run stops at 64 KiB of whole segments", 0xFFFF, 0, 150000, {65000}},
        {"a small window takes the whole segments that fit", 10500, 0, 25000, {10000}},
        {"a window below one segment still lets one out", 300, 0, 5000, {1000}},
        {"the run after a run takes what the window has left", 50000, 1, 150000, {65000, 35000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Conn conn(1000, 5000, 1000, c.shift, true);
        conn.establish();
        conn.segment(kTcpAck, 5001, 1001, "", c.window);
        conn.write(std::string(c.write, 'r'));
        auto out = conn.io.take();
        ASSERT_EQ(out.size(), c.runs.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].payload.size(), c.runs[i]);
            const bool run = c.runs[i] > 1000;
            EXPECT_EQ(out[i].segment_size, run ? 1000 : 0);
            EXPECT_EQ(out[i].flags, c.runs[i] == c.write ? (kTcpPsh | kTcpAck) : kTcpAck);
            if (run) {
                EXPECT_EQ(completed_checksum(out[i]), full_checksum(out[i]));
            }
        }
    }
}

TEST(TcpEndpointOffload, ARunIsAcknowledgedAndResentWhole) {
    Conn conn(1000, 5000, 1000, 0, true);
    conn.establish();
    conn.write(std::string(150000, 'w'));
    ASSERT_EQ(conn.io.take().size(), 1u);  // 65000, then the window is full
    // Part of a run acknowledged frees that part: the window takes a run of what it freed.
    conn.segment(kTcpAck, 5001, 1001 + 30000);
    EXPECT_EQ(conn.ep.in_flight(), 35000u + 30000u);  // the rest of the first run, and the new one
    auto more = conn.io.take();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].seq, 1001u + 65000u);
    EXPECT_EQ(more[0].payload.size(), 30000u);
    // The 300 ms tick resends the oldest run exactly as it went, acknowledged part and all.
    conn.advance(300ms);
    auto resent = conn.io.take();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].seq, 1001u);
    EXPECT_EQ(resent[0].payload.size(), 65000u);
    EXPECT_EQ(resent[0].segment_size, 1000);
    // Everything acknowledged: the rest follows, the last run with PSH.
    conn.ack_all();
    auto last = conn.io.take();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].payload.size(), 55000u);
    EXPECT_EQ(last[0].flags, kTcpPsh | kTcpAck);
    conn.ack_all();
    EXPECT_EQ(conn.ep.in_flight(), 0u);
    EXPECT_EQ(conn.ep.snd_una(), 1001u + 150000u);
}

TEST(TcpEndpointWrap, SequenceNumbersCrossTwoToThe32BothWays) {
    Conn conn(0xFFFFFF00, 0xFFFFFFF0);
    conn.establish();
    EXPECT_EQ(conn.ep.rcv_nxt(), 0xFFFFFFF1u);
    conn.segment(kTcpAck, 0xFFFFFFF1, 0xFFFFFF01, std::string(32, 'r'));  // crosses 0
    EXPECT_EQ(conn.ep.rcv_nxt(), 0x11u);
    EXPECT_EQ(conn.io.take().at(0).ack, 0x11u);
    conn.segment(kTcpAck, 0xFFFFFFF8, 0xFFFFFF01, std::string(8, 'r'));  // old across the wrap
    EXPECT_EQ(conn.io.delivered.size(), 32u);
    EXPECT_EQ(conn.io.take().at(0).ack, 0x11u);

    conn.write(std::string(600, 't'));
    auto out = conn.io.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(conn.ep.snd_nxt(), 0xFFFFFF01u + 600u);  // wrapped to 0x259
    EXPECT_LT(conn.ep.snd_nxt(), 0x1000u);
    conn.segment(kTcpAck, 0x11, 0x100);  // partial, past the wrap
    EXPECT_EQ(conn.ep.snd_una(), 0x100u);
    EXPECT_EQ(conn.ep.unacknowledged_segments(), 1u);
    conn.segment(kTcpAck, 0x11, conn.ep.snd_nxt());
    EXPECT_EQ(conn.ep.in_flight(), 0u);
    EXPECT_EQ(conn.ep.unacknowledged_segments(), 0u);
}

}  // namespace
}  // namespace zelp::tun
