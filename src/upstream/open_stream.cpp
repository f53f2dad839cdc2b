#include "upstream/open_stream.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "base/diag.hpp"

namespace zelp::upstream {

namespace {

using Result = tl::expected<OpenedStream, std::string>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

long long millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A pooled session: the hand-out with its health bookkeeping, and one more pass after a failed connect.
asio::awaitable<tl::expected<std::shared_ptr<UpstreamSession>, std::string>> acquire_for_open(UpstreamClient& x,
                                                                                              const std::string& purpose) {
    for (int k = 1;; ++k) {
        auto session = co_await acquire_session(x, true);
        // A caller that gave up: nothing is recorded, printed or retried.
        bool quit = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (session || quit) co_return session;
        if (k == kConnectAttemptsPerHandout || is_pool_exhausted(session.error())) {
            co_return tl::unexpected(fmt::format("{}: acquire upstream: {}", purpose, session.error()));
        }
        auto delay = x.timings().connect_retry_step * k;
        base::diag::line(fmt::format("upstream `{}`: acquire failed (attempt {}/{}), retrying in {}ms: {}", x.id(), k,
                                     kConnectAttemptsPerHandout, millis(delay), session.error()));
        co_await sleep_for(delay);
        bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (gave_up_now) co_return tl::unexpected(kGaveUp);
    }
}

asio::awaitable<Result> open_pooled_on(UpstreamClient& x, const std::string& purpose, const base::Bytes& open) {
    for (int n = 1;; ++n) {
        auto session = co_await acquire_for_open(x, purpose);
        if (!session) co_return tl::unexpected(std::move(session.error()));
        auto stream = co_await (*session)->mux->open_mux_stream(open);
        bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (gave_up_now) co_return tl::unexpected(kGaveUp);
        if (stream) co_return OpenedStream{std::move(*stream), (*session)->caps, x.id()};
        const mux::MuxError& e = stream.error();
        if (e.kind() != mux::MuxError::Kind::Closed && e.kind() != mux::MuxError::Kind::TooManyStreams) {
            co_return tl::unexpected(fmt::format("{}: {}", purpose, e.display()));
        }
        if (e.kind() == mux::MuxError::Kind::Closed) x.health().record_failure(Clock::now());
        if (n == kOpenStreamRetryAttempts) {
            co_return tl::unexpected(fmt::format("{}: {} after {} attempts", purpose, e.display(), kOpenStreamRetryAttempts));
        }
        co_await sleep_for(x.timings().stream_retry_step * n);
        gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (gave_up_now) co_return tl::unexpected(kGaveUp);
    }
}

asio::awaitable<Result> open_dedicated_on(UpstreamClient& x, const std::string& purpose, const base::Bytes& open) {
    auto t0 = Clock::now();
    auto session = co_await connect_session(x);
    bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up_now) co_return tl::unexpected(kGaveUp);
    if (!session) {
        x.health().record_failure(Clock::now());
        co_return tl::unexpected(fmt::format("{}: acquire dedicated upstream: {}", purpose, session.error()));
    }
    x.health().record_success(Clock::now() - t0);
    auto stream = co_await (*session)->mux->open_mux_stream(open);
    gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up_now) co_return tl::unexpected(kGaveUp);
    if (!stream) {
        x.health().record_failure(Clock::now());
        co_return tl::unexpected(fmt::format("{}: dedicated stream open failed: {}", purpose, stream.error().display()));
    }
    // The session is not pooled: the stream's handle keeps its connection, and nothing else does.
    co_return OpenedStream{std::move(*stream), (*session)->caps, x.id()};
}

struct Texts {
    const char* degraded;          // P, R, F
    const char* fallback_failed;   // P, F, E1, R
    const char* both_fallback;     // P, F, E1, R, E2
    const char* trying_fallback;   // P, R, E1, F
    const char* both_original;     // P, R, E1, F, E2
    const char* single;            // P, C, E1
};
constexpr Texts kPooled{
    "warn: {}: tunnel({}) degraded; opening on fallback tunnel({})",
    "warn: {}: fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "{}: fallback tunnel({}) failed: {}; original tunnel({}) failed: {}",
    "warn: {}: tunnel({}) failed ({}); trying fallback tunnel({})",
    "{}: tunnel({}) failed: {}; fallback tunnel({}) failed: {}",
    "{}: tunnel({}) failed: {}",
};
constexpr Texts kDedicated{
    "warn: {}: tunnel({}) degraded; opening dedicated stream on fallback tunnel({})",
    "warn: {}: dedicated fallback tunnel({}) failed ({}); probing original tunnel({}) once",
    "{}: dedicated fallback tunnel({}) failed: {}; original tunnel({}) failed: {}",
    "warn: {}: dedicated tunnel({}) failed ({}); trying fallback tunnel({})",
    "{}: dedicated tunnel({}) failed: {}; fallback tunnel({}) failed: {}",
    "{}: dedicated tunnel({}) failed: {}",
};

using SingleOpen = asio::awaitable<Result> (*)(UpstreamClient&, const std::string&, const base::Bytes&);

asio::awaitable<Result> with_fallback(const UpstreamClientMap& clients, const config::ValidatedConfig& config,
                                      const std::string& p, const std::string& r, const tqrdx::StreamOpen& request,
                                      SingleOpen single, const Texts& texts) {
    auto encoded = tqrdx::encode_stream_open(request);
    if (!encoded) co_return tl::unexpected(fmt::format("{}: {}", p, encoded.error().display()));
    auto client = [&](const std::string& id) -> UpstreamClient* {
        auto it = clients.find(id);
        return it == clients.end() ? nullptr : it->second.get();
    };
    std::optional<std::string> f;
    if (const auto& fb = config.settings.fallback_upstream; fb && *fb != r && client(*fb)) f = *fb;

    // The breaker is asked first, fallback or not: the check is also what closes an expired breaker.
    std::string c = r;
    UpstreamClient* rc = client(r);
    bool degraded = rc && rc->health().check_degraded(Clock::now());
    if (degraded && f) {
        base::diag::log_route_line(fmt::format(fmt::runtime(texts.degraded), p, r, *f));
        c = *f;
    }
    UpstreamClient* cc = client(c);
    if (!cc) co_return tl::unexpected(fmt::format("{}: no pool for upstream `{}`", p, c));
    auto first = co_await single(*cc, p, *encoded);
    bool quit = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (first || quit) co_return first;
    const std::string& e1 = first.error();

    if (f && c == *f && client(r)) {
        base::diag::log_route_line(fmt::format(fmt::runtime(texts.fallback_failed), p, *f, e1, r));
        auto second = co_await single(*client(r), p, *encoded);
        if (second) co_return second;
        co_return tl::unexpected(fmt::format(fmt::runtime(texts.both_fallback), p, *f, e1, r, second.error()));
    }
    if (c == r && f) {
        base::diag::log_route_line(fmt::format(fmt::runtime(texts.trying_fallback), p, r, e1, *f));
        auto second = co_await single(*client(*f), p, *encoded);
        if (second) co_return second;
        co_return tl::unexpected(fmt::format(fmt::runtime(texts.both_original), p, r, e1, *f, second.error()));
    }
    co_return tl::unexpected(fmt::format(fmt::runtime(texts.single), p, c, e1));
}

// Exceptions stay inside: a caller that gives up while we await makes the next await throw
// operation_aborted, which ends here as a quiet error value.
asio::awaitable<Result> guarded(const UpstreamClientMap& clients, const config::ValidatedConfig& config,
                                const std::string& p, const std::string& r, const tqrdx::StreamOpen& request,
                                SingleOpen single, const Texts& texts) {
    try {
        auto result = co_await with_fallback(clients, config, p, r, request, single, texts);
        bool quit = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (result || !quit) co_return result;
    } catch (const asio::system_error& e) {
        if (!base::is_cancellation(e)) throw;
    }
    // Like every error text of the open operations, this one begins with the purpose.
    co_return tl::unexpected(fmt::format("{}: {}", p, kGaveUp));
}

}  // namespace

asio::awaitable<Result> open_stream(const UpstreamClientMap& clients, const config::ValidatedConfig& config,
                                    std::string purpose, std::string upstream_id, tqrdx::StreamOpen open) {
    co_return co_await guarded(clients, config, purpose, upstream_id, open, &open_pooled_on, kPooled);
}

asio::awaitable<Result> open_dedicated_stream(const UpstreamClientMap& clients, const config::ValidatedConfig& config,
                                              std::string purpose, std::string upstream_id, tqrdx::StreamOpen open) {
    co_return co_await guarded(clients, config, purpose, upstream_id, open, &open_dedicated_on, kDedicated);
}

}  // namespace zelp::upstream
