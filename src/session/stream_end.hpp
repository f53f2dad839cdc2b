#pragma once
// A multiplexed stream of an upstream as one end of a relay. What it sends leaves as messages of at
// most kStreamMessageMax bytes, each as one frame.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>

#include "base/conn_error.hpp"
#include "mux/mux_connection.hpp"
#include "session/relay.hpp"

namespace zelp::session {

inline constexpr std::size_t kStreamMessageMax = 16384;

class StreamEnd {
public:
    explicit StreamEnd(mux::MuxStream& stream) : stream_(stream) {}

    asio::awaitable<tl::expected<Received, base::ConnError>> receive();
    asio::awaitable<tl::expected<void, base::ConnError>> send(Chunk& chunk);
    asio::awaitable<tl::expected<void, base::ConnError>> end_sending();
    void abort() { stream_.reset(); }

private:
    mux::MuxStream& stream_;
};

// The connection error a multiplexer failure stands for, its text unchanged.
inline base::ConnError conn_error_of(const mux::MuxError& e) { return e.conn_error(); }

}  // namespace zelp::session
