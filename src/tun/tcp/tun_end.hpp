#pragma once
// A TUN TCP connection as one end of a relay. What the application sent leaves in pieces of at most
// one stream message, each made of everything already queued, so a lone segment leaves as it came.

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "base/conn_error.hpp"
#include "session/relay.hpp"
#include "session/stream_end.hpp"
#include "tun/stack/tun_tcp_stream.hpp"

namespace zelp::tun {

class TunEnd {
  public:
    explicit TunEnd(TunTcpStream& app) : app_(app) {}

    asio::awaitable<tl::expected<session::Received, base::ConnError>> receive() {
        base::Bytes message = co_await app_.read_message(session::kStreamMessageMax);
        if (!message.empty()) co_return session::Received::data(session::Chunk::of(std::move(message)));
        co_return app_.was_reset() ? session::Received::reset() : session::Received::end();
    }
    asio::awaitable<tl::expected<void, base::ConnError>> send(session::Chunk& chunk) {
        auto write = app_.write(chunk.take());  // named: no temporary inside co_await
        std::error_code ec = co_await std::move(write);
        if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));
        co_return tl::expected<void, base::ConnError>{};
    }
    asio::awaitable<tl::expected<void, base::ConnError>> end_sending() {
        std::error_code ec = co_await app_.shutdown();
        if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));
        co_return tl::expected<void, base::ConnError>{};
    }
    void abort() { app_.abort(); }

  private:
    TunTcpStream& app_;
};

}  // namespace zelp::tun
