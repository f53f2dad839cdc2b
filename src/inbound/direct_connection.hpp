#pragma once
// Carrying a client's TCP connection once its route is known: straight to the target over this
// machine's network (IPv4 only), or through an upstream's multiplexed stream.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/transport_counters.hpp"
#include "dns/direct_resolver.hpp"
#include "inbound/http_body.hpp"
#include "mux/mux_connection.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::inbound {

inline constexpr std::size_t kDirectCopyBuffer = 8192;
inline constexpr std::size_t kRelayReadBuffer = 16384;
// What a relay takes from the client with one system call when that much is waiting; it still leaves
// as messages of at most kRelayReadBuffer bytes.
inline constexpr std::size_t kRelayReadBurst = 4 * kRelayReadBuffer;

// The IPv4 endpoints of `target` in answer order: a name through `resolver` when given, else through
// the system's resolver. The error text when there is none.
asio::awaitable<tl::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve_direct_target(
    const tqrdx::TargetAddr& target, const dns::DirectResolver* resolver);

// Connects to the first of `endpoints` that accepts, writes `initial_data`, then copies both ways until
// both directions have ended, adding the bytes moved to `counters`. With `body`, only the rest of that
// request body goes from the client to the target; what the client sends after it is read and
// dropped. The error text of the first failure. Run it on the connection's strand.
asio::awaitable<tl::expected<void, std::string>> run_direct_connection(
    asio::ip::tcp::socket& client, std::vector<asio::ip::tcp::endpoint> endpoints, std::string initial_data,
    base::TransportCounters& counters, std::optional<http::RequestBody> body = std::nullopt);

// Copies between the client and an open stream until both directions have ended or the far side
// closed or reset the stream. `first` is a message already read from the stream, delivered first.
// `body` limits the client's direction as for a direct connection. Both run on the caller's executor,
// which must be a strand (the connection's).
asio::awaitable<tl::expected<void, std::string>> relay_stream(asio::ip::tcp::socket& client, mux::MuxStream& stream,
                                                              base::TransportCounters& counters,
                                                              std::optional<base::Bytes> first = std::nullopt,
                                                              std::optional<http::RequestBody> body = std::nullopt);

}  // namespace zelp::inbound
