/*
 * Wraps the upstream layer's stream opening for a session context. open_pooled and open_dedicated
 * hand their arguments, with the context's clients and config, to upstream::open_stream or
 * open_dedicated_stream. pooled_opener packs open_pooled into a StreamOpener that holds the
 * context. record_upstream_failure marks a failure on one upstream's health.
 */
#include "session/stream_opener.hpp"

#include <chrono>

namespace zelp::session {

asio::awaitable<OpenResult> open_pooled(const SessionContext& ctx, std::string purpose,
                                        std::string upstream_id, tqrdx::StreamOpen open) {
    // named: no temporary inside co_await
    auto opening = upstream::open_stream(*ctx.clients, *ctx.config, std::move(purpose),
                                         std::move(upstream_id), std::move(open));
    // The awaitable is built into a local and then awaited, for the same reason given at
    // open_with.
    co_return co_await std::move(opening);
}

asio::awaitable<OpenResult> open_dedicated(const SessionContext& ctx, std::string purpose,
                                           std::string upstream_id, tqrdx::StreamOpen open) {
    auto opening = upstream::open_dedicated_stream(*ctx.clients, *ctx.config, std::move(purpose),
                                                   std::move(upstream_id), std::move(open));
    co_return co_await std::move(opening);
}

namespace {

// The context travels as a parameter: a lambda's captures would die with the closure before the
// coroutine ends.
asio::awaitable<OpenResult> open_with(std::shared_ptr<const SessionContext> ctx, std::string purpose,
                                      std::string upstream_id, tqrdx::StreamOpen open) {
    auto opening = open_pooled(*ctx, std::move(purpose), std::move(upstream_id), std::move(open));
    co_return co_await std::move(opening);
}

}  // namespace

StreamOpener pooled_opener(std::shared_ptr<const SessionContext> ctx) {
    // Each call passes a copy of the shared pointer into open_with's coroutine frame, so the
    // context outlives the call even if the opener is destroyed first.
    return [ctx = std::move(ctx)](std::string purpose, std::string upstream_id, tqrdx::StreamOpen open) {
        return open_with(ctx, std::move(purpose), std::move(upstream_id), std::move(open));
    };
}

void record_upstream_failure(const SessionContext& ctx, const std::string& upstream_id) {
    // An id that is not among the context's clients records nothing.
    auto it = ctx.clients->find(upstream_id);
    // The failure is stamped with the steady clock, so wall-clock changes do not shift it.
    if (it != ctx.clients->end()) it->second->health().record_failure(std::chrono::steady_clock::now());
}

}  // namespace zelp::session
