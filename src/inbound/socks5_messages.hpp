#pragma once
// SOCKS5 (RFC 1928) bytes the server reads and writes, and the UDP datagram header:
//
//   greeting:  VER 05 | NMETHODS | METHODS (NMETHODS bytes)
//   request:   VER 05 | CMD | RSV 00 | ATYP | DST.ADDR | DST.PORT
//   reply:     VER 05 | REP | RSV 00 | ATYP | BND.ADDR | BND.PORT
//   datagram:  RSV 00 00 | FRAG | ATYP | DST.ADDR | DST.PORT | DATA
//   ATYP 01: 4 bytes, 04: 16 bytes, 03: a length byte and that many bytes of name

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::inbound::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kNoAuthentication = 0x00;
inline constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandUdpAssociate = 0x03;
inline constexpr std::uint8_t kAtypIpv4 = 0x01;
inline constexpr std::uint8_t kAtypDomain = 0x03;
inline constexpr std::uint8_t kAtypIpv6 = 0x04;

enum class Reply : std::uint8_t {
    Succeeded = 0x00,
    GeneralFailure = 0x01,
    NotAllowedByRuleset = 0x02,
    HostUnreachable = 0x04,
    CommandNotSupported = 0x07,
    AddressTypeNotSupported = 0x08,
};

// The greeting and the request are read in steps, each exactly as long as the bytes so far say, so
// nothing after them (the client's first data) is taken from the connection. Their parsers are given
// all the bytes read so far and say how many the message holds at least, or what it amounts to.
struct NeedBytes {
    std::size_t total;  // read until the message holds this many bytes
};

enum class Greeting {
    NotSocks5,           // VER is not 5: close without a reply
    NoAuthentication,    // method 00 offered: answer 05 00 and read the request
    NoAcceptableMethod,  // answer 05 FF and close
};
inline constexpr std::size_t kMaxGreeting = 2 + 255;
std::variant<NeedBytes, Greeting> parse_greeting(base::ByteView bytes);

enum class Command : std::uint8_t { Connect = kCommandConnect, UdpAssociate = kCommandUdpAssociate };
struct Request {
    Command command;
    tqrdx::TargetAddr target;  // port included
};
// A request that ends the connection: the failure reply to send first, if any, and the handler's
// error text, if any (none: a quiet ending).
struct RequestRefusal {
    std::optional<Reply> reply;
    std::optional<std::string> error;
};
inline constexpr std::size_t kMaxRequest = 4 + 1 + 255 + 2;
std::variant<NeedBytes, Request, RequestRefusal> parse_request(base::ByteView bytes);

using FixedReply = std::array<std::uint8_t, 10>;

// A failure with the bound address 0.0.0.0:0.
FixedReply failure_reply(Reply code);
// Success before a direct connection (0.0.0.0:0) and after a proxied stream opened (127.0.0.1:0).
inline constexpr FixedReply kDirectSuccess = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr FixedReply kProxiedSuccess = {0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0, 0};
// Success of UDP ASSOCIATE naming the local relay socket.
base::Bytes udp_associate_success(const base::SocketAddr& relay);

// A datagram from the client: where it goes and what it carries (a view into the datagram).
struct UdpRequest {
    tqrdx::TargetAddr target;  // port included; Ipv6 targets are the caller's to drop
    base::ByteView payload;
};

// The datagram's header, or nothing when it is to be dropped: shorter than 4 bytes, FRAG not 0, an
// unknown ATYP, too short for its address and port, an empty or non-UTF-8 name. RSV is not looked at.
std::optional<UdpRequest> parse_udp_request(base::ByteView datagram);

// A datagram for the client from `source`: 00 00 00, the source address and port, the payload. A name
// longer than 255 bytes cannot be written: "domain too long for SOCKS5".
tl::expected<base::Bytes, std::string> udp_reply(const tqrdx::TargetAddr& source, base::ByteView payload);

}  // namespace zelp::inbound::socks5
