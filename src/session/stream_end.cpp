/*
 * Adapts a multiplexed stream to the relay's end interface. receive turns each stream read into
 * data, an end or a reset. send cuts a chunk into messages of at most kStreamMessageMax bytes and
 * offers each to a write that does not wait before awaiting one. end_sending shuts the stream's
 * sending side. Multiplexer failures become connection errors through conn_error_of.
 */
#include "session/stream_end.hpp"

#include <algorithm>

namespace zelp::session {

asio::awaitable<tl::expected<Received, base::ConnError>> StreamEnd::receive() {
    mux::StreamRead r = co_await stream_.read();
    switch (r.status) {
        case mux::ReadStatus::Data:
            co_return Received::data(Chunk::of(std::move(r.data)));
        case mux::ReadStatus::End:
            co_return Received::end();
        // Reset leaves the switch, so it and any status not returned above end as a received
        // reset.
        case mux::ReadStatus::Reset:
            break;
    }
    co_return Received::reset();
}

asio::awaitable<tl::expected<void, base::ConnError>> StreamEnd::send(Chunk& chunk) {
    const base::ByteView all = chunk.view;
    if (all.size() <= kStreamMessageMax) {
        // A chunk that fits goes as one message, its bytes taken out of the chunk rather than
        // copied.
        base::Bytes message = chunk.take();
        // Only when try_write does not take the message is the write awaited, with that same
        // message.
        if (!stream_.try_write(message)) {
            auto written = co_await stream_.write(std::move(message));
            if (!written) co_return tl::unexpected(conn_error_of(written.error()));
        }
        co_return tl::expected<void, base::ConnError>{};
    }
    // Each 16 KiB goes out as its own message, exactly as 16 KiB reads one after another would.
    for (std::size_t at = 0; at < all.size(); at += kStreamMessageMax) {
        // Example: a 40000-byte chunk leaves as 16384, 16384 and 7232 bytes.
        const std::size_t n = std::min(kStreamMessageMax, all.size() - at);
        // Each piece is copied out of the view. The chunk itself is not taken on this path.
        base::Bytes message(all.begin() + static_cast<std::ptrdiff_t>(at),
                            all.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (!stream_.try_write(message)) {
            auto written = co_await stream_.write(std::move(message));
            if (!written) co_return tl::unexpected(conn_error_of(written.error()));
        }
    }
    co_return tl::expected<void, base::ConnError>{};
}

asio::awaitable<tl::expected<void, base::ConnError>> StreamEnd::end_sending() {
    auto shut = co_await stream_.shutdown();
    if (!shut) co_return tl::unexpected(conn_error_of(shut.error()));
    co_return tl::expected<void, base::ConnError>{};
}

}  // namespace zelp::session
