#pragma once
// Taking bytes that have already arrived on a client socket, without waiting for more.

#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <system_error>

namespace zelp::inbound {

// One receive that never waits: the bytes taken; `ec` is would_block when nothing is waiting, eof when
// the client ended its side, or the failure. The socket is switched to non-blocking mode first (once);
// Asio's own asynchronous operations on it are unaffected.
inline std::size_t receive_waiting(asio::ip::tcp::socket& socket, asio::mutable_buffer into,
                                   asio::socket_base::message_flags flags, std::error_code& ec) {
    ec.clear();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return 0;
    for (;;) {
        std::size_t n = socket.receive(into, flags, ec);
        if (ec != asio::error::interrupted) return n;
    }
}

}  // namespace zelp::inbound
