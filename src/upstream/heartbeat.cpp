#include "upstream/heartbeat.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/diag.hpp"
#include "tqrdx/control_frame.hpp"

namespace zelp::upstream {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Reads control messages until the pong for `value` arrives; false when the deadline passes or the
// connection ends first. Everything else is discarded.
asio::awaitable<bool> await_pong(mux::MuxConnection& mux, std::array<std::uint8_t, 4> value,
                                 Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
        auto got = co_await (mux.recv_control() || timer.async_wait(kTuple));
        if (got.index() == 1) co_return false;
        auto& message = std::get<0>(got);
        if (!message) co_return false;
        auto frame = tqrdx::decode_control(*message);
        if (!frame) continue;
        if (const auto* pong = std::get_if<tqrdx::HeartbeatPong>(&*frame); pong && pong->value == value)
            co_return true;
    }
}

// The ping, unless the outgoing queue stays full until the deadline.
asio::awaitable<bool> send_before(mux::MuxConnection& mux, base::ByteView ping, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto sent = co_await (mux.send_control(ping) || timer.async_wait(kTuple));
    co_return sent.index() == 0 && std::get<0>(sent).has_value();
}

asio::awaitable<void> heartbeat(std::string id, std::weak_ptr<mux::MuxConnection> weak, UpstreamTimings t) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto next = Clock::now();
    std::uint32_t counter = 0;
    for (;;) {
        tick.expires_at(next);
        co_await tick.async_wait(kTuple);
        {
            std::shared_ptr<mux::MuxConnection> mux = weak.lock();
            if (!mux || !mux->alive()) co_return;
            ++counter;
            std::array<std::uint8_t, 4> value = {
                static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
            // One deadline from the ping's creation bounds both the wait for room in the outgoing queue
            // (a black-holed path under upload) and the wait for the answer.
            auto deadline = Clock::now() + t.heartbeat_deadline;
            auto ping = tqrdx::encode_control(tqrdx::HeartbeatPing{value});
            bool sent = false;
            if (ping) sent = co_await send_before(*mux, *ping, deadline);
            if (!sent) mux->retire();  // the wait below then ends at once
            bool answered = false;
            if (mux->alive()) answered = co_await await_pong(*mux, value, deadline);
            if (!answered) {
                base::diag::line(
                    fmt::format("upstream `{}` heartbeat timed out; retiring pooled dispatcher", id));
                // Ends the connection too: the streams on it end now instead of when TCP gives up.
                mux->retire();
                co_return;
            }
        }
        // Ticks missed while waiting are skipped, not bunched.
        auto now = Clock::now();
        next += t.heartbeat_interval;
        while (next <= now) next += t.heartbeat_interval;
    }
}

}  // namespace

void start_heartbeat(asio::any_io_executor executor, std::string upstream_id,
                     const std::shared_ptr<mux::MuxConnection>& mux, const UpstreamTimings& timings) {
    asio::co_spawn(executor, heartbeat(std::move(upstream_id), mux, timings), asio::detached);
}

}  // namespace zelp::upstream
