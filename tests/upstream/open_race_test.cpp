// The race between a requested upstream and its fallback, with scripted sides: each takes a chosen time
// to get its session, then opens (on an in-memory connection), fails, or takes the claim and fails
// while holding it. The end-to-end tests run the race against real servers; these pin its rules.

#include "upstream/open_race.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <map>

#include "base/cancellation.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::upstream {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing_support::run;
using testing_support::StderrCapture;
using State = RaceSide::State;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct SideScript {
    enum class Then { Open, Fail, FailHoldingClaim };
    Clock::duration session_after = 0ms;  // until the side has its session
    Then then = Then::Open;
    Clock::duration holding = 0ms;  // with the claim, before it opens or fails
};

// What the scripted sides read and write; set before a race starts, read by its sides.
struct Stage {
    std::map<std::string, SideScript> scripts;    // by upstream id
    std::shared_ptr<mux::MuxConnection> carrier;  // the connection the streams open on
    std::atomic<int> cancelled{0};                // sides that saw their caller give up
};
Stage* stage = nullptr;

// A wait that tells whether the caller gave up meanwhile.
asio::awaitable<bool> wait_or_give_up(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(kTuple);
    bool quit = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (quit) ++stage->cancelled;
    co_return !quit;
}

asio::awaitable<OpenResult> scripted(UpstreamClient& x, const std::string&, const base::Bytes&,
                                     OpenClaim claim) {
    const SideScript& s = stage->scripts.at(x.id());
    bool going = co_await wait_or_give_up(s.session_after);
    if (!going) co_return tl::unexpected(base::ConnError::cancelled());
    if (s.then == SideScript::Then::Fail) co_return tl::unexpected(base::ConnError::io(x.id() + " failed"));
    if (!claim.take()) co_return tl::unexpected(stood_down());
    going = co_await wait_or_give_up(s.holding);
    if (!going) co_return tl::unexpected(base::ConnError::cancelled());
    if (s.then == SideScript::Then::FailHoldingClaim)
        co_return tl::unexpected(base::ConnError::io(x.id() + " failed holding the claim"));
    auto stream = co_await stage->carrier->open_mux_stream({});
    co_return OpenedStream{std::move(stream.value()), NegotiatedCaps{}, x.id()};
}

std::shared_ptr<UpstreamClient> client(const std::string& id,
                                       const std::shared_ptr<config::ValidatedConfig>& cfg) {
    config::UpstreamConfig u;
    u.id = id;
    UpstreamTimings t;
    t.fallback_race_delay = 100ms;
    return std::make_shared<UpstreamClient>(u, cfg, std::make_shared<base::TransportCounters>(), t);
}

const std::string kLine = "warn: p: tunnel(r) still opening after 100 ms; racing fallback tunnel(f)";

TEST(OpenRace, Outcomes) {
    using Then = SideScript::Then;
    struct Case {
        const char* name;
        SideScript r, f;
        State r_state, f_state;  // when the race returns (the loser may still be running)
        bool raced;              // the fallback started
    };
    const Case cases[] = {
        {"prompt open: no race", {10ms}, {}, State::Opened, State::NotStarted, false},
        {"prompt failure: left to the caller's own fallback",
         {10ms, Then::Fail},
         {},
         State::Failed,
         State::NotStarted,
         false},
        {"overdue: the fallback wins", {1h}, {10ms}, State::Running, State::Opened, true},
        {"overdue, yet the requested side wins", {150ms}, {1h}, State::Opened, State::Running, true},
        {"the fallback fails: the requested side is awaited",
         {300ms},
         {10ms, Then::Fail},
         State::Opened,
         State::Failed,
         true},
        {"both fail", {200ms, Then::Fail}, {10ms, Then::Fail}, State::Failed, State::Failed, true},
        {"the claim holder opens, the other stands down",
         {150ms, Then::Open, 300ms},
         {150ms},
         State::Opened,
         State::StoodDown,
         true},
        {"a claim holder that fails releases it",
         {150ms, Then::FailHoldingClaim, 50ms},
         {200ms},
         State::Failed,
         State::Opened,
         true},
        {"the other stood down, then the holder failed",
         {150ms, Then::FailHoldingClaim, 300ms},
         {150ms},
         State::Failed,
         State::StoodDown,
         true},
    };
    auto cfg = std::make_shared<config::ValidatedConfig>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage here;
        here.scripts = {{"r", c.r}, {"f", c.f}};
        stage = &here;
        StderrCapture cap;
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto pair = testing_support::make_transport_pair(ex);
            here.carrier = mux::MuxConnection::start(std::move(pair.client), 8);
            auto o = co_await race_fallback(client("r", cfg), client("f", cfg), "p", base::Bytes(), &scripted,
                                            kLine);
            EXPECT_FALSE(o.gave_up);
            EXPECT_EQ(o.requested.state, c.r_state);
            EXPECT_EQ(o.fallback.state, c.f_state);
            here.carrier.reset();
        });
        EXPECT_EQ(cap.finish(), c.raced ? kLine + "\n" : "");
        EXPECT_EQ(here.cancelled.load(), 0);
    }
    stage = nullptr;
}

// A caller that gives up cancels both sides, whatever they were waiting for.
TEST(OpenRace, ACallerThatGivesUpCancelsBothSides) {
    auto cfg = std::make_shared<config::ValidatedConfig>();
    Stage here;
    here.scripts = {{"r", {1h}}, {"f", {1h}}};
    stage = &here;
    StderrCapture cap;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::steady_timer give_up(ex, 300ms);
        auto o = co_await (
            race_fallback(client("r", cfg), client("f", cfg), "p", base::Bytes(), &scripted, kLine) ||
            give_up.async_wait(kTuple));
        EXPECT_EQ(o.index(), 1u);
        for (int i = 0; i < 500 && here.cancelled.load() < 2; ++i) {
            give_up.expires_after(10ms);
            co_await give_up.async_wait(kTuple);
        }
    });
    EXPECT_EQ(cap.finish(), kLine + "\n");
    EXPECT_EQ(here.cancelled.load(), 2);
    stage = nullptr;
}

}  // namespace
}  // namespace zelp::upstream
