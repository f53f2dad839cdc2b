#pragma once
// A multiplexed stream of an upstream as one end of a relay. What it sends leaves as messages of at
// most kStreamMessageMax bytes, each as one frame.

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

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

// Relays `end` with an open stream, counting each message as it goes: what `end` sends is sent data.
// `options` may add the first message (already read from the stream) and a limit on `end`'s bytes.
template <class End>
asio::awaitable<tl::expected<void, base::ConnError>> relay_with_stream(End& end, mux::MuxStream& stream,
                                                                       base::TransportCounters& counters,
                                                                       RelayOptions options) {
    StreamEnd stream_end(stream);
    options.counters = &counters;
    auto relayed = co_await relay(end, stream_end, std::move(options));
    if (!relayed) co_return tl::unexpected(std::move(relayed.error()));
    co_return tl::expected<void, base::ConnError>{};
}

// The connection error a multiplexer failure stands for, its text unchanged.
inline base::ConnError conn_error_of(const mux::MuxError& e) {
    return e.conn_error();
}

}  // namespace zelp::session
