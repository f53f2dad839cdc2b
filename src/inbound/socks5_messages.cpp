/*
 * Parses the SOCKS5 greeting, request and UDP datagram header, and builds the replies. The stream
 * parsers are called again and again with every byte read so far and return NeedBytes with the
 * total they need until the message is whole, so the caller never reads past it. The datagram
 * parser gets a whole datagram and drops it rather than asking for more. The builders write ports
 * in network byte order.
 */
#include "inbound/socks5_messages.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zelp::inbound::socks5 {

std::variant<NeedBytes, Greeting> parse_greeting(base::ByteView bytes) {
    // The first two bytes are VER and NMETHODS; for example, 05 02 means the greeting is 4 bytes
    // long.
    if (bytes.size() < 2) return NeedBytes{2};
    if (bytes[0] != kVersion) return Greeting::NotSocks5;
    const std::size_t total = 2 + std::size_t{bytes[1]};
    if (bytes.size() < total) return NeedBytes{total};
    auto methods = bytes.subspan(2, bytes[1]);
    // Any other method offered is ignored; only 00 is accepted.
    bool no_auth = std::find(methods.begin(), methods.end(), kNoAuthentication) != methods.end();
    return no_auth ? Greeting::NoAuthentication : Greeting::NoAcceptableMethod;
}

namespace {

RequestRefusal refuse(std::optional<Reply> reply, const char* error) {
    RequestRefusal r;
    r.reply = reply;
    // A null error leaves the text empty, which the server takes as a quiet ending.
    if (error != nullptr) r.error = error;
    return r;
}

std::uint16_t port_at(base::ByteView bytes, std::size_t at) {
    // Ports are big-endian: bytes 1F 90 give 8080.
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::variant<NeedBytes, Request, RequestRefusal> parse_request(base::ByteView bytes) {
    if (bytes.size() < 4) return NeedBytes{4};
    // RSV must be zero here, unlike in the datagram parser.
    if (bytes[0] != kVersion || bytes[2] != 0) return refuse(Reply::GeneralFailure, "invalid SOCKS5 request");
    if (bytes[1] != kCommandConnect && bytes[1] != kCommandUdpAssociate) {
        return refuse(Reply::CommandNotSupported, nullptr);
    }
    // The command is checked before the address type, so an unsupported command is refused even
    // when ATYP is unknown too.
    Request request{static_cast<Command>(bytes[1]), {}};
    tqrdx::TargetAddr& target = request.target;
    switch (bytes[3]) {
        case kAtypIpv4:
        case kAtypIpv6: {
            const bool v4 = bytes[3] == kAtypIpv4;
            const std::size_t len = v4 ? 4 : 16;
            // An IPv4 request is 4 + 4 + 2 = 10 bytes long; an IPv6 request is 22.
            if (bytes.size() < 4 + len + 2) return NeedBytes{4 + len + 2};
            target.kind = v4 ? tqrdx::TargetAddr::Kind::Ipv4 : tqrdx::TargetAddr::Kind::Ipv6;
            std::copy_n(bytes.begin() + 4, len, target.ip.begin());
            target.port = port_at(bytes, 4 + len);
            return request;
        }
        case kAtypDomain: {
            // The fifth byte is the name length, so 5 bytes are needed before the full size is
            // known.
            if (bytes.size() < 5) return NeedBytes{5};
            const std::size_t len = bytes[4];
            if (len == 0) return refuse(std::nullopt, "invalid SOCKS5 domain length");
            // The name is judged before its port is read.
            if (bytes.size() < 5 + len) return NeedBytes{5 + len};
            std::string name(reinterpret_cast<const char*>(bytes.data()) + 5, len);
            if (!base::is_valid_utf8(name))
                return refuse(std::nullopt, "invalid UTF-8 in SOCKS5 domain name");
            // For example, an 11-byte name makes the request 5 + 11 + 2 = 18 bytes long.
            if (bytes.size() < 5 + len + 2) return NeedBytes{5 + len + 2};
            target.kind = tqrdx::TargetAddr::Kind::Domain;
            target.domain = std::move(name);
            target.port = port_at(bytes, 5 + len);
            return request;
        }
        default:
            return refuse(Reply::AddressTypeNotSupported, nullptr);
    }
}

FixedReply failure_reply(Reply code) {
    return {kVersion, static_cast<std::uint8_t>(code), 0x00, kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

base::Bytes udp_associate_success(const base::SocketAddr& relay) {
    base::Bytes out = {kVersion, static_cast<std::uint8_t>(Reply::Succeeded), 0x00};
    const auto& bytes = relay.ip().bytes();
    if (relay.ip().is_v4()) {
        out.push_back(kAtypIpv4);
        // Only the first four address bytes are written for IPv4.
        out.insert(out.end(), bytes.begin(), bytes.begin() + 4);
    } else {
        out.push_back(kAtypIpv6);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.push_back(static_cast<std::uint8_t>(relay.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(relay.port()));
    return out;
}

std::optional<UdpRequest> parse_udp_request(base::ByteView d) {
    // The first two bytes (RSV) are not checked; d[2] is FRAG, and a fragment is dropped.
    if (d.size() < 4 || d[2] != 0) return std::nullopt;
    tqrdx::TargetAddr target;
    std::size_t at = 4;
    switch (d[3]) {
        case kAtypIpv4:
            if (d.size() < 10) return std::nullopt;
            target.kind = tqrdx::TargetAddr::Kind::Ipv4;
            std::copy(d.begin() + 4, d.begin() + 8, target.ip.begin());
            at = 8;
            break;
        case kAtypIpv6:
            if (d.size() < 22) return std::nullopt;
            target.kind = tqrdx::TargetAddr::Kind::Ipv6;
            std::copy(d.begin() + 4, d.begin() + 20, target.ip.begin());
            at = 20;
            break;
        case kAtypDomain: {
            if (d.size() < 5) return std::nullopt;
            std::size_t len = d[4];
            // A name needs 5 + len + 2 bytes, covering the name and the port; a 4-byte name, for
            // example, needs 11.
            if (len == 0 || d.size() < 7 + len) return std::nullopt;
            std::string name(reinterpret_cast<const char*>(d.data()) + 5, len);
            if (!base::is_valid_utf8(name)) return std::nullopt;
            target.kind = tqrdx::TargetAddr::Kind::Domain;
            target.domain = std::move(name);
            at = 5 + len;
            break;
        }
        default:
            return std::nullopt;
    }
    target.port = static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
    // The payload is a view into d, so it lives only as long as the datagram buffer.
    return UdpRequest{std::move(target), d.subspan(at + 2)};
}

tl::expected<base::Bytes, std::string> udp_reply(const tqrdx::TargetAddr& source, base::ByteView payload) {
    base::Bytes out = {0x00, 0x00, 0x00};
    switch (source.kind) {
        case tqrdx::TargetAddr::Kind::Ipv4:
            out.push_back(kAtypIpv4);
            out.insert(out.end(), source.ip.begin(), source.ip.begin() + 4);
            break;
        case tqrdx::TargetAddr::Kind::Ipv6:
            out.push_back(kAtypIpv6);
            out.insert(out.end(), source.ip.begin(), source.ip.end());
            break;
        case tqrdx::TargetAddr::Kind::Domain:
            // A name over 255 bytes would not fit its one length byte.
            if (source.domain.size() > 255) return tl::unexpected(std::string("domain too long for SOCKS5"));
            out.push_back(kAtypDomain);
            out.push_back(static_cast<std::uint8_t>(source.domain.size()));
            out.insert(out.end(), source.domain.begin(), source.domain.end());
            break;
    }
    out.push_back(static_cast<std::uint8_t>(source.port >> 8));
    out.push_back(static_cast<std::uint8_t>(source.port));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace zelp::inbound::socks5
