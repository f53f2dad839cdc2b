#include "upstream/warm_up.hpp"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/diag.hpp"

namespace zelp::upstream {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One warm-up connect. A free coroutine, not a capturing lambda: the lambda would die with the loop
// iteration that spawned it while the body still runs. Both references outlive the task (the client
// lives for the process, `timed_out` in the group's frame, which waits for every task).
asio::awaitable<void> warm_task(UpstreamClient& client, const bool& timed_out) {
    auto session = co_await connect_session(client);
    if (session) {
        client.pool().push_back(std::move(*session));
    } else if (!timed_out) {
        base::diag::line(fmt::format("upstream `{}`: pool warmup skipped (will retry on demand): {}",
                                     client.id(), session.error().display()));
    }
}

// One upstream's group, on one strand so that its bookkeeping needs no lock.
asio::awaitable<void> warm_one(UpstreamClient& client, std::uint64_t count) {
    auto ex = co_await asio::this_coro::executor;
    std::size_t remaining = count;
    bool timed_out = false;
    asio::steady_timer wait(ex, client.timings().warmup_limit);
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    for (std::uint64_t i = 0; i < count; ++i) {
        signals.push_back(std::make_unique<asio::cancellation_signal>());
        asio::co_spawn(ex, warm_task(client, timed_out),
                       asio::bind_cancellation_slot(signals.back()->slot(), [&](std::exception_ptr) {
                           if (--remaining == 0) wait.cancel();
                       }));
    }
    if (remaining > 0) co_await wait.async_wait(kTuple);
    if (remaining > 0) {
        timed_out = true;
        for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
        auto limit = std::chrono::duration_cast<std::chrono::seconds>(client.timings().warmup_limit).count();
        base::diag::line(fmt::format("upstream `{}`: pool warm-up timed out after {} s; will retry on demand",
                                     client.id(), limit));
        // The tasks refer to this frame: wait for them to finish their cancellation.
        wait.expires_at(asio::steady_timer::time_point::max());
        if (remaining > 0) co_await wait.async_wait(kTuple);
    }
}

}  // namespace

asio::awaitable<void> warm_up_pools(const UpstreamClientMap& clients, std::uint64_t pool_min_size) {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& [id, client] : clients) {
        co_await asio::co_spawn(asio::make_strand(ex), warm_one(*client, pool_min_size), asio::use_awaitable);
    }
    std::size_t total = 0;
    for (const auto& [id, client] : clients) total += client->pool().size();
    base::diag::line(
        fmt::format("zelp-client warm pool: {} pre-handshaked Lorvane connection(s) across {} upstream(s)",
                    total, clients.size()));
}

}  // namespace zelp::upstream
