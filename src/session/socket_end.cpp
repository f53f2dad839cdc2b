/*
 * Reads and writes a TCP socket as a relay end. receive waits for readability before allocating
 * its buffer, reads without blocking, and hands out a view valid until the next receive. send
 * writes the whole chunk, end_sending shuts down the send side, and abort resets the connection.
 */
#include "session/socket_end.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace zelp::session {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// Switches the socket to non-blocking once and retries only on an interrupted call, so
// would_block, eof and other errors return to the caller together with n.
std::size_t receive_waiting(tcp::socket& socket, asio::mutable_buffer into,
                            asio::socket_base::message_flags flags, std::error_code& ec) {
    ec.clear();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return 0;
    for (;;) {
        std::size_t n = socket.receive(into, flags, ec);
        if (ec != asio::error::interrupted) return n;
    }
}

void abort_socket(tcp::socket& socket) {
    if (!socket.is_open()) return;
    std::error_code ignored;
    // A zero linger makes close discard unsent data and send a reset instead of a clean end.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<tl::expected<Received, base::ConnError>> SocketEnd::receive() {
    for (;;) {
        // The buffer exists only while data is expected; on would_block it is dropped, so an idle
        // end holds no read_max_ bytes while it waits.
        if (!buffer_) {
            auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
            if (wec) co_return tl::unexpected(base::ConnError::from_os(wec));
            buffer_.reset(new std::uint8_t[read_max_]);
        }
        std::error_code ec;
        const std::size_t n = receive_waiting(socket_, asio::buffer(buffer_.get(), read_max_), 0, ec);
        if (ec == asio::error::eof) co_return Received::end();
        if (ec == asio::error::would_block) {
            buffer_.reset();  // nothing waiting (or a stale wake-up): back to waiting
            continue;
        }
        if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));
        co_return Received::data(Chunk::over(base::ByteView(buffer_.get(), n)));
    }
}

asio::awaitable<tl::expected<void, base::ConnError>> SocketEnd::send(Chunk& chunk) {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(chunk.view.data(), chunk.view.size()), kTuple);
    if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));
    co_return tl::expected<void, base::ConnError>{};
}

asio::awaitable<tl::expected<void, base::ConnError>> SocketEnd::end_sending() {
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));
    co_return tl::expected<void, base::ConnError>{};
}

void SocketEnd::abort() {
    abort_socket(socket_);
}

}  // namespace zelp::session
