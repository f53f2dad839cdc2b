#pragma once
// Opening a proxied stream for a connection: on a pooled session of its upstream, or on a private
// session of its own, both with the upstream layer's fallback rules (a degraded or failing upstream
// moves to the fallback, which is raced when the first open is slow).

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "base/conn_error.hpp"
#include "session/session_context.hpp"
#include "tqrdx/stream_open.hpp"
#include "upstream/open_stream.hpp"

namespace zelp::session {

using OpenResult = tl::expected<upstream::OpenedStream, base::ConnError>;

// How a front opens its streams; tests put their own in. Error texts begin with `purpose`.
using StreamOpener = std::function<asio::awaitable<OpenResult>(std::string purpose, std::string upstream_id,
                                                               tqrdx::StreamOpen open)>;

// A stream on a pooled session.
asio::awaitable<OpenResult> open_pooled(const SessionContext& ctx, std::string purpose,
                                        std::string upstream_id, tqrdx::StreamOpen open);
// A stream on a private session.
asio::awaitable<OpenResult> open_dedicated(const SessionContext& ctx, std::string purpose,
                                           std::string upstream_id, tqrdx::StreamOpen open);

// The pooled opener over a context the opener keeps alive.
StreamOpener pooled_opener(std::shared_ptr<const SessionContext> ctx);

// Marks a failure of `upstream_id` on its breaker (an upstream that accepted a stream but could not
// carry it).
void record_upstream_failure(const SessionContext& ctx, const std::string& upstream_id);

}  // namespace zelp::session
