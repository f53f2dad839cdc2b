#pragma once
// Carrying a TUN TCP connection's bytes onward: through an upstream's multiplexed stream, or over a
// direct socket on the physical network. Both keep half-close: the end of one direction is passed on
// and the other direction goes on until it ends too.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>

#include "base/transport_counters.hpp"
#include "mux/mux_connection.hpp"
#include "tun/tun_tcp_stream.hpp"

namespace zelp::tun {

// Bytes each direction of the direct relay moves at a time.
inline constexpr std::size_t kDirectRelayBuffer = 8192;

// Copies between the application and an open stream until both directions have ended, or a side reset
// (a successful end: the other side is reset too, as after a failure). The application's bytes leave as messages of at most 16 KiB,
// each made of everything already queued; each message from the stream is one write to the
// application. The error text of the first failure. Run it on the connection's strand.
asio::awaitable<tl::expected<void, std::string>> relay_tun_stream(TunTcpStream& app, mux::MuxStream& stream,
                                                                  base::TransportCounters& counters);

// Copies between the application and a connected socket, 8192 bytes at a time each way, until both
// directions have ended: the application's end shuts the socket for sending, the socket's end shuts
// the application's stream. A reset or a failure on either side resets both. The error text of the first failure. Run it on the connection's strand.
asio::awaitable<tl::expected<void, std::string>> relay_tun_socket(TunTcpStream& app, asio::ip::tcp::socket& socket,
                                                                  base::TransportCounters& counters);

}  // namespace zelp::tun
