/*
 * Tables of raw bytes go through the SOCKS5 parsers and encoders, and the describe overloads turn
 * each outcome into one short line so a mismatch prints readable text. The greeting and request
 * parsers return one of three things: how many bytes in total they need so far, a parsed value, or
 * a refusal. The UDP header parser returns nothing for a datagram to drop, and the reply builders
 * are compared byte for byte.
 */
#include "inbound/socks5_messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelp::inbound::socks5 {
namespace {

using Bytes = base::Bytes;

// One line per outcome, so a table row reads like what the server does next.
std::string describe(const std::variant<NeedBytes, Greeting>& g) {
    // total counts from the first byte of the message, not the bytes still missing.
    if (const auto* need = std::get_if<NeedBytes>(&g)) return fmt::format("need {}", need->total);
    switch (std::get<Greeting>(g)) {
        case Greeting::NotSocks5:
            return "not socks5";
        case Greeting::NoAuthentication:
            return "no authentication";
        case Greeting::NoAcceptableMethod:
            return "no acceptable method";
    }
    // Not reached for the three enumerators; it keeps a return on every path if a value outside
    // them arrives.
    return "?";
}

std::string describe(const std::variant<NeedBytes, Request, RequestRefusal>& r) {
    if (const auto* need = std::get_if<NeedBytes>(&r)) return fmt::format("need {}", need->total);
    if (const auto* request = std::get_if<Request>(&r)) {
        return fmt::format("{} {}", request->command == Command::Connect ? "connect" : "udp",
                           request->target.to_string());
    }
    const auto& refusal = std::get<RequestRefusal>(r);
    // The reply code prints as two hex digits, so "refuse 07" is code 7. "no reply" means the
    // server sends nothing before closing.
    std::string reply = refusal.reply ? fmt::format("{:02x}", static_cast<int>(*refusal.reply)) : "no reply";
    return fmt::format("refuse {}{}", reply, refusal.error ? ", " + *refusal.error : "");
}

TEST(Socks5Messages, Greetings) {
    // {5,2,2} needs 4, which is VER and NMETHODS followed by two method bytes. {5,2,2,0} succeeds
    // because method 0 is in the list. The VER byte alone decides "not socks5".
    const std::pair<Bytes, const char*> cases[] = {
        {{}, "need 2"},
        {{5}, "need 2"},
        {{4, 1}, "not socks5"},
        {{5, 2, 2}, "need 4"},
        {{5, 2, 2, 0}, "no authentication"},
        {{5, 1, 2}, "no acceptable method"},
        {{5, 0}, "no acceptable method"},
    };
    for (const auto& [bytes, expected] : cases) {
        // PrintToString labels a failing row with its bytes.
        EXPECT_EQ(describe(parse_greeting(bytes)), expected) << testing::PrintToString(bytes);
    }
}

// The request is asked for in steps that never reach past its end, so the client's first data stays
// in the connection; the checks come in wire order (VER and RSV, then CMD, then ATYP, then the name).
TEST(Socks5Messages, Requests) {
    // ATYP 4 request for [::1]:443: 4 header bytes, then 16 address bytes with the last one 1,
    // then port bytes 0x01 0xBB = 256 + 187 = 443.
    const Bytes v6 = {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};
    // Needs grow in steps: 4 for the header, then 4+4+2 = 10 for IPv4 or 4+16+2 = 22 for IPv6. For
    // a name the steps are 5 for the length byte, 5+len for the name and 5+len+2 with the port, so
    // len 255 asks for 260. Bytes after the port ("GET") are left alone. {5,0,0,5} refuses 07
    // rather than 08, and {4,2,0,1} refuses 01, which shows CMD is checked before ATYP and VER
    // before CMD.
    const std::pair<Bytes, const char*> cases[] = {
        {{}, "need 4"},
        {{5, 1, 0}, "need 4"},
        {{5, 1, 0, 1}, "need 10"},
        {{5, 1, 0, 1, 1, 2, 3, 4, 0x1F}, "need 10"},
        {{5, 1, 0, 1, 1, 2, 3, 4, 0x1F, 0x90}, "connect 1.2.3.4:8080"},
        {{5, 1, 0, 1, 1, 2, 3, 4, 0, 80, 'G', 'E', 'T'}, "connect 1.2.3.4:80"},
        {{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, "udp 0.0.0.0:0"},
        {{5, 1, 0, 4}, "need 22"},
        {v6, "connect [::1]:443"},
        {{5, 1, 0, 3}, "need 5"},
        {{5, 1, 0, 3, 3}, "need 8"},
        {{5, 1, 0, 3, 3, 'a', '.', 'b'}, "need 10"},
        {{5, 3, 0, 3, 3, 'a', '.', 'b', 0x01, 0xBB}, "udp a.b:443"},
        {{5, 1, 0, 3, 255}, "need 260"},
        {{5, 1, 0, 3, 0}, "refuse no reply, invalid SOCKS5 domain length"},
        {{5, 1, 0, 3, 1, 0xFF}, "refuse no reply, invalid UTF-8 in SOCKS5 domain name"},
        {{5, 1, 1, 1}, "refuse 01, invalid SOCKS5 request"},
        {{4, 1, 0, 1}, "refuse 01, invalid SOCKS5 request"},
        {{4, 2, 0, 1}, "refuse 01, invalid SOCKS5 request"},
        {{5, 2, 0, 1}, "refuse 07"},
        {{5, 0, 0, 5}, "refuse 07"},
        {{5, 1, 0, 5}, "refuse 08"},
        {{5, 1, 0, 0}, "refuse 08"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(describe(parse_request(bytes)), expected) << testing::PrintToString(bytes);
    }
}

TEST(Socks5Messages, Replies) {
    // For both codes tried the reply is ten bytes with a zero IPv4 address and port; only byte 1,
    // the code, changes.
    EXPECT_EQ(failure_reply(Reply::GeneralFailure), (FixedReply{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(failure_reply(Reply::AddressTypeNotSupported), (FixedReply{5, 8, 0, 1, 0, 0, 0, 0, 0, 0}));
    // The port goes out big-endian: 0x1389 is 5001, sent as 0x13 then 0x89.
    EXPECT_EQ(udp_associate_success(base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), 0x1389)),
              (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x13, 0x89}));
    Bytes v6 = udp_associate_success(base::SocketAddr(base::parse_ip("::1").value(), 80));
    // An IPv6 reply is 4 + 16 + 2 = 22 bytes: ATYP sits at index 3, the last address byte of ::1
    // at 19 and the low port byte at 21.
    ASSERT_EQ(v6.size(), 22u);
    EXPECT_EQ(v6[3], kAtypIpv6);
    EXPECT_EQ(v6[19], 1);
    EXPECT_EQ(v6[21], 80);
}

TEST(Socks5Messages, UdpRequestHeaders) {
    // One datagram and what parsing it must give: a target in text form plus the payload length
    // after the header, or no target when the datagram is dropped.
    struct Case {
        const char* what;
        Bytes datagram;
        std::optional<std::string> target;  // text form; none: dropped
        std::size_t payload = 0;
    };
    // The header is two RSV bytes, FRAG, then ATYP and the address. RSV is not checked, a nonzero
    // FRAG drops the datagram, and whatever follows the port is the payload.
    const Case cases[] = {
        {"IPv4", {0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'x', 'y'}, "1.2.3.4:53", 2},
        {"IPv4, no payload", {0, 0, 0, 1, 1, 2, 3, 4, 0, 53}, "1.2.3.4:53", 0},
        {"RSV is not looked at", {9, 9, 0, 1, 1, 2, 3, 4, 0, 53}, "1.2.3.4:53", 0},
        {"IPv4 cut short", {0, 0, 0, 1, 1, 2, 3, 4, 0}, std::nullopt},
        {"FRAG 1", {0, 0, 1, 1, 1, 2, 3, 4, 0, 53}, std::nullopt},
        {"three bytes", {0, 0, 0}, std::nullopt},
        {"ATYP 5", {0, 0, 0, 5, 1, 2, 3, 4, 0, 53}, std::nullopt},
        {"name", {0, 0, 0, 3, 3, 'a', '.', 'b', 0x01, 0xBB, 'q'}, "a.b:443", 1},
        {"name of length 0", {0, 0, 0, 3, 0, 0, 80}, std::nullopt},
        {"name cut short", {0, 0, 0, 3, 3, 'a', '.', 'b', 0x01}, std::nullopt},
        {"name not UTF-8", {0, 0, 0, 3, 1, 0xFF, 0, 80}, std::nullopt},
        {"IPv6",
         [] {
             // Builds an ATYP 4 header and zero-fills it to 20 bytes, so bytes 4..19 are the
             // address with the last one 1 (::1). Port 53 is then appended.
             Bytes b = {0, 0, 0, 4};
             b.resize(20, 0);
             b[19] = 1;
             b.push_back(0);
             b.push_back(53);
             return b;
         }(),
         "[::1]:53", 0},
        {"IPv6 cut short", Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_udp_request(c.datagram);
        if (!c.target) {
            EXPECT_FALSE(parsed) << c.what;
            continue;
        }
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->target.to_string(), *c.target) << c.what;
        EXPECT_EQ(parsed->payload.size(), c.payload) << c.what;
    }
}

TEST(Socks5Messages, UdpReplies) {
    Bytes payload = {'h', 'i'};
    EXPECT_EQ(udp_reply(tqrdx::TargetAddr::from_ip(base::IpAddr::v4({8, 8, 4, 4}), 53), payload).value(),
              (Bytes{0, 0, 0, 1, 8, 8, 4, 4, 0, 53, 'h', 'i'}));
    EXPECT_EQ(udp_reply(tqrdx::TargetAddr::from_domain("a.b", 443), payload).value(),
              (Bytes{0, 0, 0, 3, 3, 'a', '.', 'b', 0x01, 0xBB, 'h', 'i'}));
    // 4 header bytes, a length byte, 255 name bytes, 2 port bytes and the 2-byte payload make 264.
    // A 256-byte name cannot fit the one-byte length and is an error.
    EXPECT_EQ(udp_reply(tqrdx::TargetAddr::from_domain(std::string(255, 'a'), 1), payload).value().size(),
              5u + 255 + 2 + 2);
    EXPECT_EQ(udp_reply(tqrdx::TargetAddr::from_domain(std::string(256, 'a'), 1), payload).error(),
              "domain too long for SOCKS5");
}

}  // namespace
}  // namespace zelp::inbound::socks5
