#include "upstream/open_stream.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "base/diag.hpp"
#include "upstream/open_race.hpp"

namespace zelp::upstream {

namespace {

using Result = OpenResult;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

long long millis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A pooled session: the hand-out with its health bookkeeping, and one more pass after a failed connect
// (none for the loser of a race, which has nothing left to open).
asio::awaitable<tl::expected<std::shared_ptr<UpstreamSession>, base::ConnError>> acquire_for_open(
    UpstreamClient& x, const std::string& purpose, const OpenClaim& claim) {
    for (int k = 1;; ++k) {
        auto session = co_await acquire_session(x, true);
        // A caller that gave up: nothing is recorded, printed or retried.
        bool quit = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (session || quit) co_return session;
        if (k == kConnectAttemptsPerHandout || is_pool_exhausted(session.error()) || claim.lost()) {
            co_return tl::unexpected(session.error().retold(
                fmt::format("{}: acquire upstream: {}", purpose, session.error().display())));
        }
        auto delay = x.timings().connect_retry_step * k;
        base::diag::line(fmt::format("upstream `{}`: acquire failed (attempt {}/{}), retrying in {}ms: {}",
                                     x.id(), k, kConnectAttemptsPerHandout, millis(delay),
                                     session.error().display()));
        co_await sleep_for(delay);
        bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (gave_up_now) co_return tl::unexpected(base::ConnError::cancelled());
    }
}

asio::awaitable<Result> open_pooled_on(UpstreamClient& x, const std::string& purpose, const base::Bytes& open,
                                       OpenClaim claim) {
    for (int n = 1;; ++n) {
        auto session = co_await acquire_for_open(x, purpose, claim);
        if (!session) co_return tl::unexpected(std::move(session.error()));
        // In a race only one side sends its open, which carries the application's first bytes.
        if (!claim.take()) co_return tl::unexpected(stood_down());
        auto stream = co_await (*session)->mux->open_mux_stream(open);
        bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (gave_up_now) co_return tl::unexpected(base::ConnError::cancelled());
        if (stream) co_return OpenedStream{std::move(*stream), (*session)->caps, x.id()};
        const mux::MuxError& e = stream.error();
        if (e.kind() != mux::MuxError::Kind::Closed && e.kind() != mux::MuxError::Kind::TooManyStreams) {
            co_return tl::unexpected(e.conn_error().behind(purpose));
        }
        if (e.kind() == mux::MuxError::Kind::Closed) x.health().record_failure(Clock::now());
        if (n == kOpenStreamRetryAttempts) {
            co_return tl::unexpected(e.conn_error().retold(
                fmt::format("{}: {} after {} attempts", purpose, e.display(), kOpenStreamRetryAttempts)));
        }
        co_await sleep_for(x.timings().stream_retry_step * n);
        gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (gave_up_now) co_return tl::unexpected(base::ConnError::cancelled());
    }
}

asio::awaitable<Result> open_dedicated_on(UpstreamClient& x, const std::string& purpose,
                                          const base::Bytes& open, OpenClaim claim) {
    auto t0 = Clock::now();
    auto session = co_await connect_session(x);
    bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up_now) co_return tl::unexpected(base::ConnError::cancelled());
    if (!session) {
        x.health().record_failure(Clock::now());
        co_return tl::unexpected(session.error().retold(
            fmt::format("{}: acquire dedicated upstream: {}", purpose, session.error().display())));
    }
    x.health().record_success(Clock::now() - t0);
    // In a race only one side sends its open; the loser's session closes with its last handle.
    if (!claim.take()) co_return tl::unexpected(stood_down());
    auto stream = co_await (*session)->mux->open_mux_stream(open);
    gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up_now) co_return tl::unexpected(base::ConnError::cancelled());
    if (!stream) {
        x.health().record_failure(Clock::now());
        co_return tl::unexpected(stream.error().conn_error().retold(
            fmt::format("{}: dedicated stream open failed: {}", purpose, stream.error().display())));
    }
    // The session is not pooled: the stream's handle keeps its connection, and nothing else does.
    co_return OpenedStream{std::move(*stream), (*session)->caps, x.id()};
}

// Both upstreams failed: the text names both, and the peer going away on either side is the kind.
base::ConnError both_failed(const base::ConnError& first, const base::ConnError& second, std::string text) {
    if (first.is_noise() && !second.is_noise()) return first.retold(std::move(text));
    return second.retold(std::move(text));
}

struct Texts {
    const char* racing;           // P, R, milliseconds, F
    const char* degraded;         // P, R, F
    const char* fallback_failed;  // P, F, E1, R
    const char* both_fallback;    // P, F, E1, R, E2
    const char* trying_fallback;  // P, R, E1, F
    const char* both_original;    // P, R, E1, F, E2
    const char* single;           // P, C, E1
};
constexpr Texts kPooled{
    "warn: {}: tunnel({}) still opening after {} ms; racing fallback tunnel({})",
    "warn: {}: tunnel({}) degraded; opening on fallback tunnel({})",
    "warn: {}: fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "{}: fallback tunnel({}) failed: {}; original tunnel({}) failed: {}",
    "warn: {}: tunnel({}) failed ({}); trying fallback tunnel({})",
    "{}: tunnel({}) failed: {}; fallback tunnel({}) failed: {}",
    "{}: tunnel({}) failed: {}",
};
constexpr Texts kDedicated{
    "warn: {}: dedicated tunnel({}) still opening after {} ms; racing fallback tunnel({})",
    "warn: {}: tunnel({}) degraded; opening dedicated stream on fallback tunnel({})",
    "warn: {}: dedicated fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "{}: dedicated fallback tunnel({}) failed: {}; original tunnel({}) failed: {}",
    "warn: {}: dedicated tunnel({}) failed ({}); trying fallback tunnel({})",
    "{}: dedicated tunnel({}) failed: {}; fallback tunnel({}) failed: {}",
    "{}: dedicated tunnel({}) failed: {}",
};

// Whether an open on this upstream is served at once (a pooled session has a free slot): such an open
// needs no race, and the warm path pays nothing for one.
using ServedAtOnce = bool (*)(UpstreamClient&);

bool pooled_at_once(UpstreamClient& x) {
    return x.pool().has_free_slot(x.pool_limits(), Clock::now());
}
bool dedicated_at_once(UpstreamClient&) {
    return false;
}  // always a new connect

struct Mode {
    SingleOpen single;     // the open on one upstream
    ServedAtOnce at_once;  // skips the race
    const Texts& texts;    // its lines and error texts
};
const Mode kPooledMode{&open_pooled_on, &pooled_at_once, kPooled};
const Mode kDedicatedMode{&open_dedicated_on, &dedicated_at_once, kDedicated};

// The race of a slow open on the requested upstream against the fallback. With `settled` its result is
// the answer; otherwise it is the failure of one side alone (the other stood down for it, or never
// started), which the caller handles as if that side had been tried alone: `c` then names that side.
asio::awaitable<Result> race_or_single_failure(const UpstreamClientMap& clients, const std::string& p,
                                               const std::string& r, const std::string& f,
                                               const base::Bytes& encoded, const Mode& mode, std::string& c,
                                               bool& settled) {
    UpstreamClient& rc = *clients.at(r);
    auto line =
        fmt::format(fmt::runtime(mode.texts.racing), p, r, millis(rc.timings().fallback_race_delay), f);
    RaceOutcome o =
        co_await race_fallback(clients.at(r), clients.at(f), p, encoded, mode.single, std::move(line));
    using State = RaceSide::State;
    settled = true;
    if (o.gave_up) co_return tl::unexpected(base::ConnError::cancelled());
    if (o.requested.state == State::Opened) co_return std::move(o.requested.result);
    if (o.fallback.state == State::Opened) co_return std::move(o.fallback.result);
    if (o.requested.state == State::Failed && o.fallback.state == State::Failed) {
        const base::ConnError& e1 = o.requested.result.error();
        const base::ConnError& e2 = o.fallback.result.error();
        co_return tl::unexpected(both_failed(
            e1, e2,
            fmt::format(fmt::runtime(mode.texts.both_original), p, r, e1.display(), f, e2.display())));
    }
    settled = false;
    if (o.fallback.state == State::Failed) {
        c = f;
        co_return std::move(o.fallback.result);
    }
    co_return std::move(o.requested.result);
}

asio::awaitable<Result> with_fallback(const UpstreamClientMap& clients, const config::ValidatedConfig& config,
                                      const std::string& p, const std::string& r,
                                      const tqrdx::StreamOpen& request, const Mode& mode) {
    const Texts& texts = mode.texts;
    auto encoded = tqrdx::encode_stream_open(request);
    if (!encoded)
        co_return tl::unexpected(
            base::ConnError::protocol(fmt::format("{}: {}", p, encoded.error().display())));
    auto client = [&](const std::string& id) -> UpstreamClient* {
        auto it = clients.find(id);
        return it == clients.end() ? nullptr : it->second.get();
    };
    const std::optional<std::string> f = usable_fallback(clients, config, r);

    // The breaker is asked first, fallback or not: the check is also what closes an expired breaker.
    std::string c = r;
    UpstreamClient* rc = client(r);
    bool degraded = rc && rc->health().check_degraded(Clock::now());
    if (degraded && f) {
        base::diag::log_route_line(fmt::format(fmt::runtime(texts.degraded), p, r, *f));
        c = *f;
    }
    UpstreamClient* cc = client(c);
    if (!cc)
        co_return tl::unexpected(base::ConnError::io(fmt::format("{}: no pool for upstream `{}`", p, c)));
    const OpenClaim alone;  // no race: the open is this side's
    Result first = tl::unexpected(base::ConnError::cancelled());
    bool race =
        c == r && f && cc->timings().fallback_race_delay > Clock::duration::zero() && !mode.at_once(*cc);
    if (race) {
        bool settled = true;
        first = co_await race_or_single_failure(clients, p, r, *f, *encoded, mode, c, settled);
        if (settled) co_return first;
    } else {
        first = co_await mode.single(*cc, p, *encoded, alone);
        bool quit = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (first || quit) co_return first;
    }
    const base::ConnError first_error = first.error();
    const std::string& e1 = first_error.display();

    if (f && c == *f && client(r)) {
        base::diag::log_route_line(fmt::format(fmt::runtime(texts.fallback_failed), p, *f, e1, r));
        auto second = co_await mode.single(*client(r), p, *encoded, alone);
        if (second) co_return second;
        co_return tl::unexpected(both_failed(
            first_error, second.error(),
            fmt::format(fmt::runtime(texts.both_fallback), p, *f, e1, r, second.error().display())));
    }
    if (c == r && f) {
        base::diag::log_route_line(fmt::format(fmt::runtime(texts.trying_fallback), p, r, e1, *f));
        auto second = co_await mode.single(*client(*f), p, *encoded, alone);
        if (second) co_return second;
        co_return tl::unexpected(both_failed(
            first_error, second.error(),
            fmt::format(fmt::runtime(texts.both_original), p, r, e1, *f, second.error().display())));
    }
    co_return tl::unexpected(first_error.retold(fmt::format(fmt::runtime(texts.single), p, c, e1)));
}

// Exceptions stay inside: a caller that gives up while we await makes the next await throw
// operation_aborted, which ends here as a quiet error value.
asio::awaitable<Result> guarded(const UpstreamClientMap& clients, const config::ValidatedConfig& config,
                                const std::string& p, const std::string& r, const tqrdx::StreamOpen& request,
                                const Mode& mode) {
    try {
        auto result = co_await with_fallback(clients, config, p, r, request, mode);
        bool quit = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (result || !quit) co_return result;
    } catch (const asio::system_error& e) {
        if (!base::is_cancellation(e)) throw;
    }
    // Like every error text of the open operations, this one begins with the purpose.
    co_return tl::unexpected(base::ConnError::cancelled().behind(p));
}

}  // namespace

std::optional<std::string> usable_fallback(const UpstreamClientMap& clients,
                                           const config::ValidatedConfig& config, const std::string& routed) {
    const auto& fallback = config.settings.fallback_upstream;
    if (!fallback || *fallback == routed || !clients.contains(*fallback)) return std::nullopt;
    return fallback;
}

asio::awaitable<Result> open_stream(const UpstreamClientMap& clients, const config::ValidatedConfig& config,
                                    std::string purpose, std::string upstream_id, tqrdx::StreamOpen open) {
    co_return co_await guarded(clients, config, purpose, upstream_id, open, kPooledMode);
}

asio::awaitable<Result> open_dedicated_stream(const UpstreamClientMap& clients,
                                              const config::ValidatedConfig& config, std::string purpose,
                                              std::string upstream_id, tqrdx::StreamOpen open) {
    co_return co_await guarded(clients, config, purpose, upstream_id, open, kDedicatedMode);
}

}  // namespace zelp::upstream
