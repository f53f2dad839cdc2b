#pragma once
// A TCP socket as one end of a relay: a proxy client's connection or a direct connection to a target.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <system_error>
#include <tl/expected.hpp>

#include "base/conn_error.hpp"
#include "session/relay.hpp"

namespace zelp::session {

// What one receive takes at most when that much is waiting: towards a stream (which cuts it into
// messages), and between a socket and a socket or a TUN connection.
inline constexpr std::size_t kSocketReadBurst = 64 * 1024;
inline constexpr std::size_t kDirectCopyBuffer = 8192;

class SocketEnd {
  public:
    explicit SocketEnd(asio::ip::tcp::socket& socket, std::size_t read_max = kSocketReadBurst)
        : socket_(socket), read_max_(read_max) {}

    // Waits for readiness without a buffer, then takes what is waiting: an idle connection holds no
    // read buffer.
    asio::awaitable<tl::expected<Received, base::ConnError>> receive();
    asio::awaitable<tl::expected<void, base::ConnError>> send(Chunk& chunk);
    asio::awaitable<tl::expected<void, base::ConnError>> end_sending();
    void abort();

  private:
    asio::ip::tcp::socket& socket_;
    std::size_t read_max_;                    // one receive takes at most this much
    std::unique_ptr<std::uint8_t[]> buffer_;  // held only while the peer is sending
};

// Relays `end` with a connected direct socket (read kDirectCopyBuffer bytes at a time), counting both
// directions once the relay is over: what `end` sends is sent data. `options` may limit `end`'s bytes.
template <class End>
asio::awaitable<tl::expected<void, base::ConnError>> relay_with_socket(End& end,
                                                                       asio::ip::tcp::socket& socket,
                                                                       base::TransportCounters& counters,
                                                                       RelayOptions options) {
    SocketEnd socket_end(socket, kDirectCopyBuffer);
    options.counters = &counters;
    options.count_at_end = true;
    auto relayed = co_await relay(end, socket_end, std::move(options));
    if (!relayed) co_return tl::unexpected(std::move(relayed.error()));
    co_return tl::expected<void, base::ConnError>{};
}

// One receive that never waits: the bytes taken; `ec` is would_block when nothing is waiting, eof when
// the peer ended its side, or the failure. The socket is switched to non-blocking mode first (once);
// Asio's own asynchronous operations on it are unaffected.
std::size_t receive_waiting(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                            asio::socket_base::message_flags flags, std::error_code& ec);

// Closes a socket with a reset rather than a FIN: the peer learns that the stream did not end cleanly,
// and no half-closed connection lingers in FIN-WAIT-2 waiting for an end that never comes.
void abort_socket(asio::ip::tcp::socket& socket);

}  // namespace zelp::session
