#pragma once
// How a two-way copy ends early. The first direction to stop records why and throws, which makes the
// operator running both cancel the other; that one's own failure (the cancellation) comes later and
// records nothing. Both directions run on the caller's strand, so the record needs no lock.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace zelp::inbound {

struct Stop {
    bool stopped = false;
    std::optional<std::string> error;  // none: ended early but successfully (the far side closed)
};
struct CopyStopped : std::exception {};

[[noreturn]] inline void stop(Stop& s, std::optional<std::string> why) {
    if (!s.stopped) {
        s.stopped = true;
        s.error = std::move(why);
    }
    throw CopyStopped{};
}

// Runs both directions to their ends; the first failure (or the far side's reset) ends the other.
// The error text of what stopped them, if it was a failure.
inline asio::awaitable<tl::expected<void, std::string>> both_ways(asio::awaitable<void> one, asio::awaitable<void> other,
                                                                  Stop& s) {
    using namespace asio::experimental::awaitable_operators;
    try {
        co_await (std::move(one) && std::move(other));
    } catch (const std::exception&) {
        if (!s.stopped) throw;  // not a stop of ours
    }
    if (s.stopped && s.error) co_return tl::unexpected(std::move(*s.error));
    co_return tl::expected<void, std::string>{};
}

}  // namespace zelp::inbound
