#pragma once
// Carrying a client's TCP connection once its route is known: straight to the target over this
// machine's network (IPv4 only), or through an upstream's multiplexed stream.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/transport_counters.hpp"
#include "dns/direct_resolver.hpp"
#include "mux/mux_connection.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::inbound {

inline constexpr std::size_t kDirectCopyBuffer = 8192;
inline constexpr std::size_t kRelayReadBuffer = 16384;
// What a relay takes from the client with one system call when that much is waiting; it still leaves
// as messages of at most kRelayReadBuffer bytes.
inline constexpr std::size_t kRelayReadBurst = 4 * kRelayReadBuffer;

// Connects to `target` (a name through `resolver` when given, else through the system's resolver; the
// IPv4 addresses in answer order), writes `initial_data`, then copies both ways until both directions
// have ended, adding the bytes moved to `counters`. The error text of the first failure. Run it on the
// connection's strand.
asio::awaitable<tl::expected<void, std::string>> run_direct_connection(asio::ip::tcp::socket& client,
                                                                       const tqrdx::TargetAddr& target,
                                                                       std::string initial_data,
                                                                       const dns::DirectResolver* resolver,
                                                                       base::TransportCounters& counters);

// Copies between the client and an open stream until both directions have ended or the far side
// closed or reset the stream. `first` is a message already read from the stream, delivered first.
// Both run on the caller's executor, which must be a strand (the connection's).
asio::awaitable<tl::expected<void, std::string>> relay_stream(asio::ip::tcp::socket& client, mux::MuxStream& stream,
                                                              base::TransportCounters& counters,
                                                              std::optional<base::Bytes> first = std::nullopt);

}  // namespace zelp::inbound
