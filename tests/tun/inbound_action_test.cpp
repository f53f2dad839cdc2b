// Classifying packets from the TUN device: the IPv4 checks in their order, the TCP option scan and MSS,
// which TCP flags make which action, and which UDP destinations are dropped. Packets are written by hand
// here (checksums left 0, since none is verified); packet_judge_test.cpp runs the same rules on packets
// scapy builds.

#include "tun/stack/inbound_action.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "describe_action.hpp"
#include "support/hex_fixture.hpp"

namespace zelp::tun {
namespace {

using testing_support::hex;

constexpr std::uint32_t kAppAddr = 0xC000020A;   // 192.0.2.10
constexpr std::uint32_t kPeerAddr = 0xC6336407;  // 198.51.100.7

// Writes v big-endian (network order) into b[at] and b[at + 1]; b must already hold both bytes.
void put_u16(base::Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// Builds a 20-byte header without options, followed by l4. The total length counts both, so a
// 9-byte UDP datagram gives 29. Flags and fragment offset stay 0, so the packet is unfragmented.
base::Bytes ipv4(std::uint8_t protocol, std::uint32_t destination, const base::Bytes& l4) {
    base::Bytes p(20);
    p[0] = 0x45;
    put_u16(p, 2, static_cast<std::uint16_t>(20 + l4.size()));
    p[8] = 64;
    p[9] = protocol;
    base::write_u32(&p[12], kAppAddr);
    base::write_u32(&p[16], destination);
    p.insert(p.end(), l4.begin(), l4.end());
    return p;
}

base::Bytes tcp(std::uint8_t flags, const base::Bytes& options = {}, const base::Bytes& payload = {},
                std::uint32_t seq = 1000) {
    base::Bytes t(20);
    put_u16(t, 0, 40000);
    put_u16(t, 2, 443);
    base::write_u32(&t[4], seq);
    base::write_u32(&t[8], 77);
    // The data offset counts 32-bit words in the high nibble. With no options this gives (20 / 4)
    // << 4 = 0x50; four option bytes give 0x60.
    t[12] = static_cast<std::uint8_t>((20 + options.size()) / 4 << 4);
    t[13] = flags;
    put_u16(t, 14, 512);
    t.insert(t.end(), options.begin(), options.end());
    t.insert(t.end(), payload.begin(), payload.end());
    return ipv4(kProtocolTcp, kPeerAddr, t);
}

base::Bytes udp(std::uint32_t destination, std::uint16_t destination_port,
                const base::Bytes& payload = {0x71}, std::uint16_t source_port = 5000) {
    base::Bytes u(8);
    put_u16(u, 0, source_port);
    put_u16(u, 2, destination_port);
    // The UDP length covers the 8-byte header plus the payload. The default one-byte payload gives
    // 9, and the whole packet is 29 bytes.
    put_u16(u, 4, static_cast<std::uint16_t>(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    return ipv4(kProtocolUdp, destination, u);
}

std::string classify(const base::Bytes& packet) {
    // Tests compare this description text, mostly only its first word or a prefix.
    return test::describe(classify_inbound_packet(packet));
}

TEST(TcpOptionScan, TakesTheFirstWellFormedMssAndWindowScale) {
    struct Case {
        const char* options;
        std::optional<std::uint16_t> mss;
        std::optional<std::uint8_t> window_scale;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"020405b4 01 03030e", 1460, 14},                    // the shift is reported as sent
        {"01 01 020405b4", 1460, {}},                        // no-ops are one byte
        {"00 020405b4", {}, {}},                             // end of list
        {"080a 0000000100000000 020405b4 030302", 1460, 2},  // unknown kinds are skipped by their length
        {"020404b0 020405b4", 1200, {}},                     // the first MSS wins
        {"020505b4ff 020404b0", 1200, {}},                   // an MSS of the wrong length does not count
        {"03040e00 030303", {}, 3},                          // nor does a window scale of the wrong length
        {"0801 020405b4", {}, {}},                           // a length below 2 ends the scan
        {"0800 020405b4", {}, {}},
        {"020405", {}, {}},         // an option running past the end
        {"020405b4 03", 1460, {}},  // a kind without its length byte
        {"030300", {}, 0},
    };
    for (const auto& c : cases) {
        auto options = scan_tcp_options(hex(c.options));
        EXPECT_EQ(options.mss, c.mss) << c.options;
        EXPECT_EQ(options.window_scale, c.window_scale) << c.options;
    }
}

TEST(TcpMss, EffectiveMssIsThePeersCappedByTheMtu) {
    struct Case {
        std::uint32_t mtu;
        std::optional<std::uint16_t> peer;
        std::uint16_t effective;
    };
    // Read from the rows: the cap is mtu − 40 but never below 536, and the peer's MSS wins when it
    // is smaller. MTU 1420 caps at 1380, so a peer 1460 becomes 1380 while 1200 stays. MTUs 575,
    // 39 and 0 all give 536. A peer 400 under MTU 500 stays 400, because the 536 floor applies to
    // the MTU's cap and not to the peer.
    const Case cases[] = {
        {1420, 1460, 1380}, {1420, 1200, 1200}, {1420, {}, 1380}, {1500, {}, 1460},
        {576, {}, 536},     {575, {}, 536},     {500, {}, 536},   {500, 1460, 536},
        {500, 400, 400},    {39, {}, 536},      {0, {}, 536},     {65535, {}, 65495},
    };
    for (const auto& c : cases) {
        NewConnection syn;
        syn.peer_mss = c.peer;
        EXPECT_EQ(syn.effective_mss(c.mtu), c.effective) << "mtu " << c.mtu;
    }
}

TEST(ClassifyTcp, SynWithoutAckOpensAndRstResets) {
    struct Case {
        std::uint8_t flags;
        const char* action;  // first word of the description
    };
    const Case cases[] = {
        {0x02, "syn"},      // SYN
        {0x06, "syn"},      // SYN|RST: ACK is clear, so still a new connection
        {0x03, "syn"},      // SYN|FIN
        {0x12, "segment"},  // SYN|ACK from the application is just a segment
        {0x04, "rst"},     {0x14, "rst"},     {0x1C, "rst"},     {0x10, "segment"},
        {0x18, "segment"}, {0x11, "segment"}, {0x00, "segment"},
    };
    for (const auto& c : cases) {
        auto text = classify(tcp(c.flags));
        // Only the text before the first space is compared.
        EXPECT_EQ(text.substr(0, text.find(' ')), c.action) << "flags " << int{c.flags} << ": " << text;
    }
}

TEST(ClassifyTcp, SynCarriesTheTupleSequenceAndCappedShift) {
    // The scanned shift of 14 appears as wscale=8 while 7 stays 7, so a SYN caps the shift at 8.
    // The peer's 1460 comes out as 1380, the cap the MTU-1420 rows of TcpMss give, while 700 is
    // under that cap and stays.
    EXPECT_EQ(classify(tcp(0x02, hex("020405b4 01 03030e"))),
              "syn 192.0.2.10:40000>198.51.100.7:443 seq=1000 mss=1380 wscale=8");
    EXPECT_EQ(classify(tcp(0x02, hex("020402bc 01 030307"))),
              "syn 192.0.2.10:40000>198.51.100.7:443 seq=1000 mss=700 wscale=7");

    // first_ack is seq + 1 in 32 bits, so 0xFFFFFFFF wraps to 0.
    auto last = classify_inbound_packet(tcp(0x02, {}, {}, 0xFFFFFFFF));
    ASSERT_TRUE(std::holds_alternative<NewConnection>(last));
    EXPECT_EQ(std::get<NewConnection>(last).first_ack(), 0u);  // wraps
}

TEST(ClassifyTcp, SegmentPayloadIsASpanIntoThePacket) {
    // 20 IP bytes, 20 TCP bytes and 4 option bytes make 44, so the 5-byte payload starts at offset
    // 44.
    auto packet = tcp(0x18, hex("01010101"), hex("68656c6c6f"));
    packet.insert(packet.end(), 4, 0xEE);  // link padding past the total length
    // The total length is lowered to exclude the 4 padding bytes. The payload must therefore end
    // at the total length, not at the end of the buffer.
    put_u16(packet, 2, static_cast<std::uint16_t>(packet.size() - 4));
    auto action = classify_inbound_packet(packet);
    ASSERT_TRUE(std::holds_alternative<DeliverSegment>(action)) << test::describe(action);
    const auto& segment = std::get<DeliverSegment>(action).segment;
    // The same address as inside the packet shows the payload is a view, not a copy, so it is
    // valid only while packet lives.
    EXPECT_EQ(segment.payload.data(), packet.data() + 44);
    EXPECT_EQ(
        test::describe(action),
        "segment 192.0.2.10:40000>198.51.100.7:443 seq=1000 ack=77 window=512 flags=0x18 payload=68656c6c6f");
}

TEST(ClassifyUdp, DestinationsThatNeverReachTheDispatcher) {
    struct Case {
        const char* what;
        std::uint32_t destination;
        std::uint16_t port;
        const char* expected;  // drop reason, or "udp" when it is handed on
    };
    const Case cases[] = {
        {"unicast", kPeerAddr, 53, "udp"},
        {"default subnet broadcast", 0x0A0700FF, 9000, "drop UdpToBroadcast"},
        {"another subnet's broadcast", 0x0A0701FF, 9000, "udp"},
        {"limited broadcast", 0xFFFFFFFF, 67, "drop UdpToBroadcast"},
        {"lowest multicast", 0xE0000000, 9000, "drop UdpToMulticast"},
        {"SSDP multicast", 0xEFFFFFFA, 1900, "drop UdpToMulticast"},
        {"highest multicast", 0xEFFFFFFF, 9000, "drop UdpToMulticast"},
        {"just below multicast", 0xDFFFFFFF, 9000, "udp"},
        {"reserved 240/4", 0xF0000001, 9000, "udp"},
        {"loopback", 0x7F000001, 53, "drop UdpToLoopback"},
        {"loopback top", 0x7FFFFFFF, 53, "drop UdpToLoopback"},
        {"just past loopback", 0x80000001, 53, "udp"},
        {"NetBIOS 137", kPeerAddr, 137, "drop UdpToDiscoveryPort"},
        {"NetBIOS 138", kPeerAddr, 138, "drop UdpToDiscoveryPort"},
        {"NetBIOS 139", kPeerAddr, 139, "drop UdpToDiscoveryPort"},
        {"SSDP", kPeerAddr, 1900, "drop UdpToDiscoveryPort"},
        {"WS-Discovery", kPeerAddr, 3702, "drop UdpToDiscoveryPort"},
        {"mDNS", kPeerAddr, 5353, "drop UdpToDiscoveryPort"},
        {"LLMNR", kPeerAddr, 5355, "drop UdpToDiscoveryPort"},
        {"Steam", kPeerAddr, 27036, "drop UdpToDiscoveryPort"},
        {"136", kPeerAddr, 136, "udp"},
        {"140", kPeerAddr, 140, "udp"},
        {"5354", kPeerAddr, 5354, "udp"},
        {"27037", kPeerAddr, 27037, "udp"},
    };
    for (const auto& c : cases) {
        // Compared by prefix, because a handed-on packet's description continues with the tuple
        // and payload.
        auto text = classify(udp(c.destination, c.port));
        EXPECT_EQ(text.substr(0, std::string_view(c.expected).size()), c.expected) << c.what << ": " << text;
    }
    // Only the destination port counts.
    EXPECT_EQ(classify(udp(kPeerAddr, 9000, {0x71}, 5353)),
              "udp 192.0.2.10:5353>198.51.100.7:9000 payload=71");
}

TEST(ClassifyUdp, PayloadIsWhatTheUdpLengthCovers) {
    auto packet = udp(kPeerAddr, 53, hex("6162636465666768"));
    // Byte 24 is the UDP length field (20 IP bytes + 4). Setting it to 12 leaves 4 of the 8
    // payload bytes, and the payload ends there although the IP total length still covers all 8.
    put_u16(packet, 24, 12);
    auto action = classify_inbound_packet(packet);
    EXPECT_EQ(test::describe(action), "udp 192.0.2.10:5000>198.51.100.7:53 payload=61626364");
    // Offset 28 is 20 IP bytes plus the 8-byte UDP header.
    EXPECT_EQ(std::get<UdpIngressView>(action).payload.data(), packet.data() + 28);
}

// A template UDP packet changed in one or two places: each check must fire, and in its order when
// more than one would.
TEST(ClassifyIpv4, HeaderChecksInOrder) {
    using Edit = std::function<void(base::Bytes&)>;
    struct Case {
        const char* what;
        Edit edit;
        const char* expected;
    };
    auto set = [](std::size_t at, std::uint8_t v) { return [=](base::Bytes& b) { b[at] = v; }; };
    // The paired cases fix the order of the checks: length before version, header length before
    // fragments, and fragments before total length. For UDP, the destination check comes before
    // the UDP length check.
    const Case cases[] = {
        {"unchanged", [](base::Bytes&) {}, "udp"},
        {"19 bytes", [](base::Bytes& b) { b.resize(19); }, "drop TooShortForIpv4"},
        {"19 bytes of IPv6",
         [](base::Bytes& b) {
             b.resize(19);
             b[0] = 0x60;
         },
         "drop TooShortForIpv4"},
        {"version 6", set(0, 0x65), "drop NotIpv4"},
        {"IHL 4", set(0, 0x44), "drop BadHeaderLength"},
        {"IHL 4 and a fragment",
         [](base::Bytes& b) {
             b[0] = 0x44;
             // Byte 6 = 0x20 is the More Fragments bit; it loses to the bad header length.
             b[6] = 0x20;
         },
         "drop BadHeaderLength"},
        {"IHL beyond the packet", set(0, 0x4F), "drop BadHeaderLength"},
        {"More Fragments", set(6, 0x20), "drop Fragment"},
        {"fragment offset 1", set(7, 0x01), "drop Fragment"},
        {"fragment offset high bit", set(6, 0x10), "drop Fragment"},
        {"Don't Fragment only", set(6, 0x40), "udp"},
        {"reserved flag only", set(6, 0x80), "udp"},
        {"fragment with bad total length",
         [](base::Bytes& b) {
             b[6] = 0x20;
             // A total length of 255 exceeds the 29 bytes present, yet Fragment is reported first.
             b[3] = 0xFF;
         },
         "drop Fragment"},
        {"total length beyond", set(3, 30), "drop BadTotalLength"},
        {"total length below header", set(3, 19), "drop BadTotalLength"},
        {"total length = header", set(3, 20), "drop BadUdpHeader"},
        {"ICMP", set(9, 1), "drop OtherProtocol"},
        {"TCP", set(9, 6), "drop BadTcpHeader"},  // 9 bytes of layer-4 data
        {"UDP to loopback, also truncated",
         [](base::Bytes& b) {
             b[16] = 127;
             // A total length of 24 leaves 4 bytes for UDP, short of its 8-byte header, but the
             // loopback drop is reported first.
             b[3] = 24;
         },
         "drop UdpToLoopback"},
        {"UDP length 7", set(25, 7), "drop BadUdpHeader"},
        {"UDP length beyond", set(25, 10), "drop BadUdpHeader"},
        {"UDP length 8", set(25, 8), "udp"},
    };
    for (const auto& c : cases) {
        // 20 IP bytes, 8 UDP bytes and one payload byte; an IHL of 0x4F (60 bytes) or a total
        // length of 30 therefore runs past the end.
        auto packet = udp(kPeerAddr, 53, {0x71});  // 29 bytes
        c.edit(packet);
        auto text = classify(packet);
        EXPECT_EQ(text.substr(0, std::string_view(c.expected).size()), c.expected) << c.what << ": " << text;
    }
}

TEST(ClassifyTcp, HeaderChecks) {
    struct Case {
        const char* what;
        base::Bytes packet;
        const char* expected;
    };
    auto with_offset = [](std::uint8_t offset_byte) {
        auto p = tcp(0x10);
        // Byte 32 is TCP byte 12: the data offset nibble with reserved bits below it. 0x60 claims
        // a 24-byte header where only 20 exist, and the low nibble of 0x5F is ignored.
        p[32] = offset_byte;
        return p;
    };
    auto truncated = tcp(0x10);
    // 39 bytes leave 19 for TCP, one short of its minimum header. The total length is lowered to
    // match, so the IPv4 checks pass and the TCP check is the one that fires.
    truncated.resize(39);
    put_u16(truncated, 2, 39);
    const Case cases[] = {
        {"19 bytes", truncated, "drop BadTcpHeader"},
        {"data offset 4", with_offset(0x40), "drop BadTcpHeader"},
        {"data offset 6 beyond 20 bytes", with_offset(0x60), "drop BadTcpHeader"},
        {"data offset 5", with_offset(0x50), "segment"},
        {"reserved bits set", with_offset(0x5F), "segment"},
        {"TCP to loopback is kept",
         [] {
             auto p = tcp(0x02);
             // This changes the destination to 127.51.100.7. Unlike UDP to loopback, which is
             // dropped, a TCP SYN there still opens a connection.
             p[16] = 127;
             return p;
         }(),
         "syn 192.0.2.10:40000>127.51.100.7:443"},
    };
    for (const auto& c : cases) {
        auto text = classify(c.packet);
        EXPECT_EQ(text.substr(0, std::string_view(c.expected).size()), c.expected) << c.what << ": " << text;
    }
}

}  // namespace
}  // namespace zelp::tun
