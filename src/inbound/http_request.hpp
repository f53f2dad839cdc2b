#pragma once
// The little HTTP/1.x the proxy needs: where the request head ends, the request line and its target
// (an authority for CONNECT, an absolute URI or an origin form with a Host header otherwise), the
// request line rewritten to origin form, and the fixed responses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inbound/http_body.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::inbound::http {

inline constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";

inline constexpr std::size_t kHeadLimit = 8192;  // bytes of head buffered at most
inline constexpr std::size_t kHeadReadSize = 1024;
inline constexpr std::uint16_t kConnectDefaultPort = 443;
inline constexpr std::uint16_t kPlainDefaultPort = 80;

// Just past the first "\r\n\r\n" of the buffer, if it holds one.
std::optional<std::size_t> head_end(std::string_view buffer);

struct ProxyRequest {
    std::string method;
    std::string target;  // as written in the request line
    std::string version;
    bool is_connect = false;
    tqrdx::TargetAddr destination;  // with its port
    // What goes to the destination first: the leftover for CONNECT; for other methods the forwarded
    // head (request line in origin form, hop-by-hop headers removed, Host from an absolute URI,
    // "Connection: close") and the part of the leftover that belongs to the request's body.
    std::string initial_data;
    // Plain requests: the rest of the body, still to come from the client. Nothing after it is
    // forwarded: one request per connection.
    std::optional<RequestBody> body;
};

// The request in `head` (up to and including its blank line), followed by `leftover` bytes already
// received. Nothing (a 400) when the head is not UTF-8, holds a control character or a line ended by a
// bare LF, the request line is not three tokens with an HTTP/ version, a header line is malformed or
// folded, Host appears twice, the body's framing is ambiguous (Content-Length with Transfer-Encoding,
// differing lengths, a coding other than chunked last), or the target cannot be read.
std::optional<ProxyRequest> parse_request(std::string_view head, std::string_view leftover);

// host[:port] with an optional "user@" in front, a bare or bracketed IPv6 address, a port from 1 to
// 65535 (anything else after the last ":" is part of the name).
std::optional<tqrdx::TargetAddr> parse_authority(std::string_view text, std::uint16_t default_port);

}  // namespace zelp::inbound::http
