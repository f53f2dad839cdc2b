// The IPv4/UDP and IPv4/TCP builders: byte-exact known answers (made with scapy), the TCP option
// layouts, size limits, and built packets classifying back to what was built.

#include "tun/stack/packet_build.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "describe_action.hpp"
#include "support/hex_fixture.hpp"
#include "tun/stack/checksum.hpp"
#include "tun/stack/inbound_action.hpp"

namespace zelp::tun {
namespace {

using testing_support::hex;

const Ipv4Endpoint kApp{0xC000020A, 40000};  // 192.0.2.10
const Ipv4Endpoint kPeer{0xC6336407, 443};   // 198.51.100.7

TEST(UdpBuilder, KnownAnswers) {
    // From the peer's port 53 to the application's port 5000.
    EXPECT_EQ(base::to_hex(build_udp_packet({kPeer.addr, 53}, {kApp.addr, 5000}, base::as_bytes("answer"))),
              "450000220000400040114e86c6336407c000020a00351388000ec577616e73776572");
    // This payload makes the UDP checksum compute to 0, which goes out as ffff.
    EXPECT_EQ(base::to_hex(build_udp_packet({kPeer.addr, 53}, {kApp.addr, 5000}, hex("ffd7"))),
              "4500001e0000400040114e8ac6336407c000020a00351388000affffffd7");
}

TEST(TcpBuilder, KnownAnswerSynAck) {
    TcpPacketFields f{0xB401757D, 1001, kTcpSyn | kTcpAck, 1380, 8};
    EXPECT_EQ(
        base::to_hex(build_tcp_packet(kPeer, kApp, f, {})),
        "450000300000400040064e83c6336407c000020a01bb9c40b401757d000003e97012ffffc5b500000204056403030801");
}

TEST(TcpBuilder, OptionsInOrderPaddedWithNoOps) {
    struct Case {
        std::optional<std::uint16_t> mss;
        std::optional<std::uint8_t> window_scale;
        const char* options;
    };
    const Case cases[] = {
        {{}, {}, ""},
        {1380, {}, "02040564"},
        {{}, 0, "03030001"},
        {1380, 8, "0204056403030801"},
    };
    for (const auto& c : cases) {
        TcpPacketFields f{1, 2, kTcpSyn | kTcpAck, c.mss, c.window_scale};
        auto packet = build_tcp_packet(kPeer, kApp, f, hex("abcd"));
        std::size_t options = std::string_view(c.options).size() / 2;
        ASSERT_EQ(packet.size(), 20 + 20 + options + 2);
        EXPECT_EQ(packet[32] >> 4, 5 + options / 4);
        EXPECT_EQ(base::to_hex(base::ByteView(packet).subspan(40, options)), c.options);
        EXPECT_EQ(base::to_hex(base::ByteView(packet).subspan(34, 2)), "ffff");  // window
        EXPECT_EQ(internet_checksum(base::ByteView(packet).first(20)), 0);       // header checksum holds
    }
}

TEST(Builders, WriteIntoTheCallersBufferOrRefuse) {
    std::array<std::uint8_t, 64> buffer;
    buffer.fill(0xEE);
    auto payload = hex("0102030405");
    EXPECT_EQ(write_udp_packet(buffer, kPeer, kApp, payload), 33u);
    EXPECT_EQ(base::ByteView(buffer).first(33).back(), 0x05);
    EXPECT_EQ(buffer[33], 0xEE);  // nothing past the packet
    EXPECT_EQ(base::to_hex(base::ByteView(buffer).first(33)),
              base::to_hex(build_udp_packet(kPeer, kApp, payload)));

    EXPECT_EQ(write_udp_packet(std::span(buffer).first(32), kPeer, kApp, payload), 0u);
    EXPECT_EQ(write_tcp_packet(std::span(buffer).first(44), kPeer, kApp, {1, 2, kTcpAck, 1380, {}}, payload),
              0u);

    // A packet's length is 16 bits: the largest payloads that still fit, and one byte more.
    base::Bytes big(65507);
    EXPECT_EQ(build_udp_packet(kPeer, kApp, big).size(), 65535u);
    big.push_back(0);
    EXPECT_TRUE(build_udp_packet(kPeer, kApp, big).empty());
    TcpPacketFields with_options{1, 2, kTcpSyn, 1380, 8};
    base::Bytes tcp_big(65535 - 48);
    EXPECT_EQ(build_tcp_packet(kPeer, kApp, with_options, tcp_big).size(), 65535u);
    tcp_big.push_back(0);
    EXPECT_TRUE(build_tcp_packet(kPeer, kApp, with_options, tcp_big).empty());
}

// What the client builds, classified as if an application had sent it, gives back the same fields.
TEST(Builders, BuiltPacketsClassifyToTheirFields) {
    EXPECT_EQ(
        test::describe(classify_inbound_packet(build_udp_packet(kApp, {kPeer.addr, 53}, hex("616263")))),
        "udp 192.0.2.10:40000>198.51.100.7:53 payload=616263");
    EXPECT_EQ(
        test::describe(classify_inbound_packet(build_tcp_packet(kApp, kPeer, {7, 0, kTcpSyn, 1200, 14}, {}))),
        "syn 192.0.2.10:40000>198.51.100.7:443 seq=7 mss=1200 wscale=8");
    EXPECT_EQ(test::describe(classify_inbound_packet(
                  build_tcp_packet(kApp, kPeer, {0xFFFFFFFF, 9, kTcpPsh | kTcpAck, {}, {}}, hex("00ff")))),
              "segment 192.0.2.10:40000>198.51.100.7:443 seq=4294967295 ack=9 window=65535 flags=0x18 "
              "payload=00ff");
    EXPECT_EQ(
        test::describe(classify_inbound_packet(build_tcp_packet(kApp, kPeer, {5, 0, kTcpRst, {}, {}}, {}))),
        "rst 192.0.2.10:40000>198.51.100.7:443");
}

TEST(Checksum, Rfc1071Example) {
    // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2 (checksum 220d).
    EXPECT_EQ(internet_checksum(hex("0001f203f4f5f6f7")), 0x220D);
    // An odd length pads the last byte with a zero on the right.
    EXPECT_EQ(internet_checksum(hex("0001f203f4f5f6f7ab")), internet_checksum(hex("0001f203f4f5f6f7ab00")));
    EXPECT_EQ(internet_checksum({}), 0xFFFF);
}

}  // namespace
}  // namespace zelp::tun
