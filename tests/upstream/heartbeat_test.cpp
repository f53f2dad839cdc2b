// The heartbeat against a scripted server on the other end of an in-memory multiplexed connection: the
// test sees every ping and chooses every answer.

#include "upstream/heartbeat.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mux/zelp_frame.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"
#include "support/stderr_capture.hpp"
#include "tqrdx/control_frame.hpp"

namespace zelp::upstream {
namespace {

using namespace std::chrono_literals;
using testing_support::make_transport_pair;
using testing_support::run;
using testing_support::StderrCapture;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr mux::MuxOptions kQuiet{std::chrono::hours(1), std::chrono::milliseconds(2)};
const std::string kRetired = "upstream `a` heartbeat timed out; retiring pooled dispatcher\n";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

// The next control message the server receives (keep-alives and stream frames are skipped).
asio::awaitable<tqrdx::ControlFrame> next_control(cloak::CloakTransport& server) {
    for (;;) {
        auto record = co_await server.read_record();
        if (!record) throw std::runtime_error("server read: " + record.error().display());
        auto frame = mux::decode_frame(*record);
        if (!frame) throw std::runtime_error("server decode: " + frame.error().display());
        if (frame->stream_id != 0 || frame->payload.empty()) continue;
        auto control = tqrdx::decode_control(frame->payload);
        if (!control) throw std::runtime_error("server control decode");
        co_return *control;
    }
}

asio::awaitable<void> send_control(cloak::CloakTransport& server, const tqrdx::ControlFrame& c) {
    base::Bytes frame;
    mux::encode_frame(0, mux::kFlagData, tqrdx::encode_control(c).value(), frame);
    co_await server.write_record(frame);
}

// Polls the alive flag; false if the session is still alive after `limit`.
asio::awaitable<bool> retired_within(mux::MuxConnection& mux, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; mux.alive() && waited < limit; waited += 10ms) co_await sleep_for(10ms);
    co_return !mux.alive();
}

UpstreamTimings short_heartbeat() {
    UpstreamTimings t;
    t.heartbeat_interval = 50ms;
    t.heartbeat_deadline = 300ms;
    return t;
}

TEST(Heartbeat, CounterFromOneAndOnlyTheMatchingPongCounts) {
    StderrCapture cap;
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = mux::MuxConnection::start(std::move(pair.client), 8, kQuiet);
        start_heartbeat(ex, "a", mux, short_heartbeat());
        using Value = std::array<std::uint8_t, 4>;
        for (std::uint8_t n = 1; n <= 3; ++n) {
            auto ping = co_await next_control(*pair.server);
            EXPECT_EQ(std::get<tqrdx::HeartbeatPing>(ping).value, (Value{0, 0, 0, n}));
            // Messages that are not the answer are read and dropped.
            // (Named first: GCC 12 destroys braced temporaries inside co_await twice.)
            const tqrdx::ControlFrame wrong = tqrdx::HeartbeatPong{Value{9, 9, 9, 9}};
            const tqrdx::ControlFrame echo = tqrdx::HeartbeatPing{Value{0, 0, 0, n}};
            const tqrdx::ControlFrame answer = tqrdx::HeartbeatPong{Value{0, 0, 0, n}};
            co_await send_control(*pair.server, wrong);
            co_await send_control(*pair.server, echo);
            co_await send_control(*pair.server, answer);
        }
        EXPECT_TRUE(mux->alive());
        // The fourth ping goes unanswered except by a wrong value: retired after the deadline.
        auto ping = co_await next_control(*pair.server);
        EXPECT_EQ(std::get<tqrdx::HeartbeatPing>(ping).value, (Value{0, 0, 0, 4}));
        const tqrdx::ControlFrame stale = tqrdx::HeartbeatPong{Value{0, 0, 0, 3}};
        co_await send_control(*pair.server, stale);
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(co_await retired_within(*mux, 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    });
    EXPECT_EQ(cap.finish(), kRetired);
}

// A path that takes no more bytes: the outgoing queue stays full, so the ping never leaves. The wait
// for room counts against the deadline, and the session is retired.
TEST(Heartbeat, APingStuckInAFullQueueRetiresTheSession) {
    StderrCapture cap;
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = mux::MuxConnection::start(std::move(pair.client), 8, kQuiet);
        auto stream = (co_await mux->open_mux_stream({})).value();
        bool stop = false;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                while (!stop) {
                    base::Bytes chunk(mux::kMaxStreamWrite, 1);
                    auto r = co_await stream.write(std::move(chunk));
                    if (!r) break;
                }
            },
            asio::detached);
        co_await sleep_for(200ms);  // queue full, transport blocked
        auto t = short_heartbeat();
        t.heartbeat_interval = 1h;  // one ping
        start_heartbeat(ex, "a", mux, t);
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(co_await retired_within(*mux, 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
        stop = true;
        pair.server->close();  // lets the writer coroutine finish
        co_await mux->wait_closed();
        co_await sleep_for(20ms);
    });
    EXPECT_EQ(cap.finish(), kRetired);
}

TEST(Heartbeat, TheConnectionEndingRetiresTheSession) {
    StderrCapture cap;
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pair = make_transport_pair(ex);
        auto mux = mux::MuxConnection::start(std::move(pair.client), 8, kQuiet);
        auto t = short_heartbeat();
        t.heartbeat_deadline = 1h;  // only the end can stop the wait
        start_heartbeat(ex, "a", mux, t);
        co_await next_control(*pair.server);
        pair.server->close();
        co_await mux->wait_closed();
        co_await sleep_for(50ms);
    });
    EXPECT_EQ(cap.finish(), kRetired);
}

}  // namespace
}  // namespace zelp::upstream
