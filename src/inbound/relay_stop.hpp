#pragma once
// How a two-way copy ends early. The first direction to stop records why and throws, which makes the
// operator running both cancel the other; that one's own failure (the cancellation) comes later and
// records nothing. Both directions run on the caller's strand, so the record needs no lock.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace zelp::inbound {

struct Stop {
    bool stopped = false;
    std::optional<std::string> error;  // none: ended early but successfully (the far side reset)
};
struct CopyStopped : std::exception {};

[[noreturn]] inline void stop(Stop& s, std::optional<std::string> why) {
    if (!s.stopped) {
        s.stopped = true;
        s.error = std::move(why);
    }
    throw CopyStopped{};
}

// How a relay ended without a failure of its own.
enum class RelayEnd {
    Finished,  // both directions reached their end: each side saw the other's clean end
    Reset,     // a side reset, or one direction failed: the other side must see a reset too, never a
               // clean end after what may be a cut-short stream
};
// The relay's end, or the error text of the failure that stopped it (the sides are then reset too).
using RelayResult = tl::expected<RelayEnd, std::string>;

// Runs both directions to their ends; the first failure (or the far side's reset) ends the other.
inline asio::awaitable<RelayResult> both_ways(asio::awaitable<void> one, asio::awaitable<void> other, Stop& s) {
    using namespace asio::experimental::awaitable_operators;
    try {
        co_await (std::move(one) && std::move(other));
    } catch (const std::exception&) {
        if (!s.stopped) throw;  // not a stop of ours
    }
    if (s.stopped && s.error) co_return tl::unexpected(std::move(*s.error));
    co_return s.stopped ? RelayEnd::Reset : RelayEnd::Finished;
}

// Closes a socket with a reset rather than a FIN: the peer learns that the stream did not end cleanly,
// and no half-closed connection lingers in FIN-WAIT-2 waiting for an end that never comes.
inline void abort_socket(asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return;
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace zelp::inbound
