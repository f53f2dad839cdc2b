#include "upstream/open_race.hpp"

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <tuple>

#include "base/cancellation.hpp"
#include "base/diag.hpp"
#include "base/strand.hpp"

namespace zelp::upstream {

namespace detail {

struct ClaimState {
    std::atomic<int> holder{-1};  // the side that sends its open; -1 while neither does
};

}  // namespace detail

bool OpenClaim::take() const {
    if (!state_) return true;
    int expected = -1;
    return state_->holder.compare_exchange_strong(expected, side_) || expected == side_;
}

bool OpenClaim::lost() const {
    if (!state_) return false;
    int holder = state_->holder.load();
    return holder != -1 && holder != side_;
}

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kRequested = 0;
constexpr int kFallback = 1;

// What the referee and both sides share. Everything touching it runs on the race's strand.
struct Race {
    explicit Race(const asio::any_io_executor& strand) : wake(strand) {}

    asio::steady_timer wake;  // the referee's wait: the race delay, or a side ending
    std::shared_ptr<detail::ClaimState> claim = std::make_shared<detail::ClaimState>();
    std::array<RaceSide, 2> sides;                    // requested, fallback
    std::array<asio::cancellation_signal, 2> cancel;  // a caller that gives up cancels both sides
};

// A side's end: its outcome, then the referee is woken.
void settle(Race& race, int side, OpenResult result) {
    RaceSide& s = race.sides[side];
    if (result) {
        s.state = RaceSide::State::Opened;
    } else if (result.error() == stood_down()) {
        s.state = RaceSide::State::StoodDown;
    } else {
        s.state = RaceSide::State::Failed;
        // A side that claimed its open and failed lets the other one open after all.
        int held = side;
        race.claim->holder.compare_exchange_strong(held, -1);
    }
    s.result = std::move(result);
    race.wake.cancel();
}

// One side, a free coroutine: its arguments live in its frame for as long as it runs, which may be
// longer than the race (a connect keeps its own deadline).
asio::awaitable<void> run_side(std::shared_ptr<Race> race, int side, std::shared_ptr<UpstreamClient> x,
                               std::string purpose, base::Bytes open, SingleOpen single) {
    OpenResult result = tl::unexpected(base::ConnError::cancelled());
    const OpenClaim claim(race->claim, side);
    try {
        result = co_await single(*x, purpose, open, claim);
    } catch (const asio::system_error& e) {
        // Anything but a cancellation is this side's failure; nothing may escape a detached side (it
        // would end the process) or leave the referee waiting for a side that never settles.
        if (!base::is_cancellation(e)) {
            result = tl::unexpected(base::ConnError(base::conn_error_kind_of_errno(base::errno_of(e.code())),
                                                    e.what(), base::errno_of(e.code())));
        }
    } catch (const std::exception& e) {
        result = tl::unexpected(base::ConnError::io(e.what()));
    }
    settle(*race, side, std::move(result));
}

void start_side(const std::shared_ptr<Race>& race, int side, std::shared_ptr<UpstreamClient> x,
                const std::string& purpose, const base::Bytes& open, SingleOpen single) {
    race->sides[side].state = RaceSide::State::Running;
    asio::co_spawn(race->wake.get_executor(), run_side(race, side, std::move(x), purpose, open, single),
                   asio::bind_cancellation_slot(race->cancel[side].slot(), [](std::exception_ptr) {}));
}

// Done once a side opened its stream, or neither is still running (both ended, or the requested one
// ended before the fallback started).
bool decided(const Race& race) {
    using State = RaceSide::State;
    const RaceSide& r = race.sides[kRequested];
    const RaceSide& f = race.sides[kFallback];
    if (r.state == State::Opened || f.state == State::Opened) return true;
    return r.state != State::Running && f.state != State::Running;
}

asio::awaitable<RaceOutcome> referee(std::shared_ptr<UpstreamClient> requested,
                                     std::shared_ptr<UpstreamClient> fallback, std::string purpose,
                                     base::Bytes open, SingleOpen single, std::string overdue_line) {
    auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
    const auto overdue_at = Clock::now() + requested->timings().fallback_race_delay;
    start_side(race, kRequested, std::move(requested), purpose, open, single);
    RaceOutcome outcome;
    while (!decided(*race)) {
        bool started = race->sides[kFallback].state != RaceSide::State::NotStarted;
        race->wake.expires_at(started ? Clock::time_point::max() : overdue_at);
        std::error_code ec;
        bool aborted = false;
        try {
            std::tie(ec) = co_await race->wake.async_wait(kTuple);
        } catch (const asio::system_error& e) {
            // A cancellation that came before the wait started.
            if (!base::is_cancellation(e)) throw;
            aborted = true;
        }
        bool cancelled = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (aborted || cancelled) {
            // Nobody waits for either stream any more: both sides stop quietly.
            for (auto& signal : race->cancel) signal.emit(asio::cancellation_type::terminal);
            outcome.gave_up = true;
            co_return outcome;
        }
        if (!ec && !started) {
            base::diag::log_route_line(overdue_line);
            start_side(race, kFallback, fallback, purpose, open, single);
        }
    }
    // A side still running can only stand down or fail now; it writes to its own slot, which the race
    // keeps for it.
    outcome.requested = std::move(race->sides[kRequested]);
    outcome.fallback = std::move(race->sides[kFallback]);
    co_return outcome;
}

}  // namespace

asio::awaitable<RaceOutcome> race_fallback(std::shared_ptr<UpstreamClient> requested,
                                           std::shared_ptr<UpstreamClient> fallback, std::string purpose,
                                           base::Bytes open, SingleOpen single, std::string overdue_line) {
    auto strand = base::make_connection_strand(co_await asio::this_coro::executor);
    // A caller that gives up signals on its own thread; the race's timer and sides live on the race's
    // strand. The signal is carried over to the strand instead of reaching into the race directly.
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
    if (caller.is_connected()) {
        caller.assign([strand, stop](asio::cancellation_type type) {
            asio::post(strand, [stop, type] { stop->emit(type); });
        });
    }
    auto outcome =
        co_await asio::co_spawn(strand,
                                referee(std::move(requested), std::move(fallback), std::move(purpose),
                                        std::move(open), single, std::move(overdue_line)),
                                asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    if (caller.is_connected()) caller.clear();
    co_return outcome;
}

}  // namespace zelp::upstream
