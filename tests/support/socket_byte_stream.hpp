/*
 * Adapts each end of a connected local stream socket pair to the ByteStream interface, so
 * make_transport_pair can wrap both ends in CloakTransport objects that talk only to each other.
 * Reads report end of stream as a zero-byte read and other socket failures as ConnError, while
 * writes send all pieces in one gathered write. The test hands the client transport to the code
 * under test and drives the server transport itself. Both sockets use the executor the caller
 * passes.
 */
#pragma once
// Plain byte streams for tests: a connected pair of local stream sockets, each end a ByteStream, so a
// cloak transport and the multiplexer above it run without TLS and without any network.

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "cloak/byte_stream.hpp"
#include "cloak/cloak_transport.hpp"

namespace testing_support {

class SocketByteStream final : public zelp::cloak::ByteStream {
  public:
    explicit SocketByteStream(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<tl::expected<std::size_t, zelp::base::ConnError>> read_some(
        std::span<std::uint8_t> out) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
        // End of stream becomes a successful read of 0 bytes rather than an error, so callers must
        // treat 0 as the peer having closed.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return tl::unexpected(zelp::base::ConnError::from_os(ec));
        co_return n;
    }
    asio::awaitable<tl::expected<void, zelp::base::ConnError>> write_pieces(
        std::span<const zelp::base::ByteView> pieces) override {
        std::vector<asio::const_buffer> buffers;
        for (const zelp::base::ByteView& p : pieces) buffers.emplace_back(p.data(), p.size());
        // async_write keeps going until every piece is sent or an error stops it, so success means
        // all bytes were written and n is not needed.
        auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
        if (ec) co_return tl::unexpected(zelp::base::ConnError::from_os(ec));
        co_return tl::expected<void, zelp::base::ConnError>{};
    }
    void close() override {
        // The error_code overloads keep close from throwing, even when the socket is already shut
        // or closed.
        std::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }
    asio::any_io_executor executor() override { return socket_.get_executor(); }

  private:
    // With as_tuple, each await yields the error code beside the byte count instead of throwing,
    // so each method maps errors to ConnError itself.
    static constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::local::stream_protocol::socket socket_;
};

struct TransportPair {
    std::unique_ptr<zelp::cloak::CloakTransport> client;  // goes to the multiplexer under test
    std::unique_ptr<zelp::cloak::CloakTransport> server;  // scripted by the test
};

inline TransportPair make_transport_pair(asio::any_io_executor executor) {
    asio::local::stream_protocol::socket a(executor), b(executor);
    asio::local::connect_pair(a, b);
    // Both transports get the same loopback address on port 443; the socket pair, not this
    // address, carries their bytes.
    auto peer = zelp::base::SocketAddr(zelp::base::IpAddr::v4({127, 0, 0, 1}), 443);
    return {std::make_unique<zelp::cloak::CloakTransport>(std::make_unique<SocketByteStream>(std::move(a)),
                                                          peer, zelp::cloak::TlsMode::Standard),
            std::make_unique<zelp::cloak::CloakTransport>(std::make_unique<SocketByteStream>(std::move(b)),
                                                          peer, zelp::cloak::TlsMode::Standard)};
}

}  // namespace testing_support
