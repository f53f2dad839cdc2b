#pragma once
// The SOCKS5 side of the mixed port: no authentication, CONNECT (refused, direct, or through an
// upstream with the client's first bytes carried in the stream-open request) and UDP ASSOCIATE over
// an association stream of the default upstream.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "base/conn_error.hpp"
#include "inbound/inbound_context.hpp"

namespace zelp::inbound {

struct Socks5Timings {
    std::chrono::milliseconds negotiation{5000};  // greeting and request together
    std::chrono::milliseconds early_data{50};     // one read of the client's first bytes, proxied CONNECT
};

inline constexpr std::size_t kEarlyDataCap = 61440;
inline constexpr std::size_t kUdpRelayBuffer = 65507;

// Serves one client whose first byte (0x05) is still unread. Refusals and a negotiation that runs out
// of time end successfully; the error text is what the listener may print.
asio::awaitable<tl::expected<void, base::ConnError>> serve_socks5(asio::ip::tcp::socket client,
                                                                  std::shared_ptr<const InboundContext> ctx,
                                                                  Socks5Timings timings = {});

}  // namespace zelp::inbound
