#include "session/relay.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace zelp::session::relay_detail {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// Records the stop and returns rather than throwing: Asio 1.22's `||` ends with the first branch to
// succeed, and a branch that throws does not end it.
asio::awaitable<void> watchdog(std::chrono::steady_clock::duration idle, Stop& s) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto deadline = s.last_activity + idle;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!s.stopped) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
                s.stopped = true;
                s.error = base::ConnError(base::ConnErrorKind::Timeout, fmt::format("idle for {} ms", ms));
            }
            co_return;
        }
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(kTuple);
        if (ec) co_return;  // cancelled: the relay ended
    }
}

namespace {

// Both directions to their ends; a stop of ours ends them as a success, for the `||` around them.
asio::awaitable<void> both(asio::awaitable<void> one, asio::awaitable<void> other, Stop& s) {
    using namespace asio::experimental::awaitable_operators;
    try {
        co_await (std::move(one) && std::move(other));
    } catch (const std::exception&) {
        if (!s.stopped) throw;  // not a stop of ours
    }
}

}  // namespace

asio::awaitable<RelayOutcome> both_ways(asio::awaitable<void> one, asio::awaitable<void> other,
                                        std::optional<std::chrono::steady_clock::duration> idle, Stop& s) {
    using namespace asio::experimental::awaitable_operators;
    auto directions = both(std::move(one), std::move(other), s);  // named: no temporary inside co_await
    if (idle) {
        auto guarded = watchdog(*idle, s);
        co_await (std::move(directions) || std::move(guarded));
    } else {
        co_await std::move(directions);
    }
    if (s.stopped && s.error) co_return tl::unexpected(std::move(*s.error));
    co_return s.stopped ? RelayEnd::Reset : RelayEnd::Finished;
}

}  // namespace zelp::session::relay_detail
