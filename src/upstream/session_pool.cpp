/*
 * Implements the hand-out passes of one upstream's session pool and the coroutine that loops over
 * them. take prunes expired sessions under the mutex, hands out the first session from the front
 * that is alive and below the per-connection stream limit, and moves it to the back so that later
 * passes rotate over the others; otherwise it reports Full or Room. acquire_session turns Full
 * into short timed waits bounded by pool_full_deadline, and Room into a connect made outside the
 * lock whose session is then appended with push_back. has_free_slot applies the same tests without
 * touching the queue.
 */
#include "upstream/session_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/cancellation.hpp"
#include "upstream/upstream_client.hpp"

namespace zelp::upstream {

namespace {

// A clock difference that would be negative counts as zero.
Clock::duration since(Clock::time_point now, Clock::time_point then) {
    // take stamps last_used with Clock::now() after its caller read `now`, so a later pass can see
    // a `then` after its own `now`; without this guard that age would be negative.
    return now > then ? now - then : Clock::duration::zero();
}

// Dead, rotated or idle: the pass prunes it.
bool expired(const UpstreamSession& s, const PoolLimits& limits, Clock::time_point now) {
    if (!s.mux->alive()) return true;
    // Only sessions with a rotation_age retire by age, busy or not: with 3600 s, one created 3601
    // s ago is pruned.
    if (s.rotation_age && since(now, s.created_at) > *s.rotation_age) return true;
    return since(now, s.last_used) > limits.idle_timeout;
}

bool has_room(const UpstreamSession& s, const PoolLimits& limits) {
    // With max_streams_per_conn 8, a session carrying 7 streams can be handed out; one carrying 8
    // cannot.
    return s.mux->alive() && s.mux->active_streams() < limits.max_streams_per_conn;
}

}  // namespace

std::variant<std::shared_ptr<UpstreamSession>, SessionPool::Miss> SessionPool::take(const PoolLimits& limits,
                                                                                    Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Pruning before the search means the Full or Room answer below counts only sessions that
    // survived.
    std::erase_if(queue_,
                  [&](const std::shared_ptr<UpstreamSession>& s) { return expired(*s, limits, now); });
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const std::shared_ptr<UpstreamSession>& s) { return has_room(*s, limits); });
    if (it != queue_.end()) {
        // Taking the session out and pushing it back moves it to the back, so the next pass starts
        // with the sessions after it.
        std::shared_ptr<UpstreamSession> session = std::move(*it);
        queue_.erase(it);
        session->last_used = Clock::now();
        queue_.push_back(session);
        return session;
    }
    // Full only when the queue already holds max_size sessions and none has room: with max_size 4
    // and four sessions at 8 streams each, the caller waits; with 3 sessions it gets Room and
    // connects a new one.
    return queue_.size() >= limits.max_size ? Miss::Full : Miss::Room;
}

bool SessionPool::has_free_slot(const PoolLimits& limits, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return std::any_of(queue_.begin(), queue_.end(), [&](const std::shared_ptr<UpstreamSession>& s) {
        return !expired(*s, limits, now) && has_room(*s, limits);
    });
}

std::size_t SessionPool::size() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<std::size_t> SessionPool::try_size() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return queue_.size();
}

void SessionPool::push_back(std::shared_ptr<UpstreamSession> session) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(session));
}

bool is_pool_exhausted(const base::ConnError& error) {
    return error.kind() == base::ConnErrorKind::Timeout && error.display().starts_with(kPoolExhausted);
}

asio::awaitable<tl::expected<std::shared_ptr<UpstreamSession>, base::ConnError>> acquire_session(
    UpstreamClient& client, bool record_health) {
    // Set on the first Full pass and kept across later ones, so the deadline bounds the whole
    // wait: with the defaults, about 250 waits of 20 ms before the 5 s error.
    std::optional<Clock::time_point> full_since;
    for (;;) {
        auto taken = client.pool().take(client.pool_limits(), Clock::now());
        if (auto* session = std::get_if<std::shared_ptr<UpstreamSession>>(&taken))
            co_return std::move(*session);
        if (std::get<SessionPool::Miss>(taken) == SessionPool::Miss::Full) {
            const auto now = Clock::now();
            if (!full_since) full_since = now;
            if (now - *full_since >= client.timings().pool_full_deadline) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *full_since);
                co_return tl::unexpected(base::ConnError(
                    base::ConnErrorKind::Timeout,
                    fmt::format("{}: no stream slot free on {} connection(s) within {} ms", kPoolExhausted,
                                client.pool_limits().max_size, waited.count())));
            }
            // A timer only here: making one on every hand-out costs the warm path a lock in the scheduler.
            asio::steady_timer wait(co_await asio::this_coro::executor, client.timings().pool_full_wait);
            co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            // The wait's error is swallowed by as_tuple, so a caller that gave up is noticed only
            // by this check.
            bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
            if (gave_up_now) co_return tl::unexpected(base::ConnError::cancelled());
            continue;
        }
        auto t0 = Clock::now();
        auto session = co_await connect_session(client);
        // Read before the result is looked at, so both a failed and a completed connect know
        // whether the caller gave up.
        bool quit = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (!session) {
            if (quit)
                co_return tl::unexpected(base::ConnError::cancelled());  // not a failure of the upstream
            if (record_health) client.health().record_failure(Clock::now());
            co_return tl::unexpected(std::move(session.error()));
        }
        // The success is on record before the session can be handed to anyone else. A session that
        // arrives after its caller gave up still serves the next one.
        if (record_health) client.health().record_success(Clock::now() - t0);
        // Pooled even when the caller gave up, so the connect still serves the next hand-out.
        client.pool().push_back(*session);
        if (quit) co_return tl::unexpected(base::ConnError::cancelled());
        co_return std::move(*session);
    }
}

}  // namespace zelp::upstream
