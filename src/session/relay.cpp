#include "session/relay.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace zelp::session::relay_detail {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> watchdog(std::chrono::steady_clock::duration idle, Stop& s) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    struct Registered {
        Stop& s;
        ~Registered() { s.watchdog = nullptr; }
    } registered{s};
    s.watchdog = &timer;
    while (s.running > 0) {
        const auto deadline = s.last_activity + idle;
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
            stop(s, base::ConnError(base::ConnErrorKind::Timeout, fmt::format("idle for {} ms", ms)));
        }
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(kTuple);
        if (ec) co_return;  // both directions ended, or the relay is being cancelled
    }
}

asio::awaitable<RelayOutcome> both_ways(asio::awaitable<void> one, asio::awaitable<void> other,
                                        std::optional<std::chrono::steady_clock::duration> idle, Stop& s) {
    // Every branch stops the relay by throwing, which `&&` turns into the cancellation of the others
    // (Asio 1.22's `||` would wait for a branch that succeeds).
    using namespace asio::experimental::awaitable_operators;
    try {
        if (idle) {
            auto guarded = watchdog(*idle, s);  // named: no temporary inside co_await
            co_await (std::move(one) && std::move(other) && std::move(guarded));
        } else {
            co_await (std::move(one) && std::move(other));
        }
    } catch (const std::exception&) {
        if (!s.stopped) throw;  // not a stop of ours
    }
    if (s.stopped && s.error) co_return tl::unexpected(std::move(*s.error));
    co_return s.stopped ? RelayEnd::Reset : RelayEnd::Finished;
}

}  // namespace zelp::session::relay_detail
