#pragma once
// The two ways a tunnelled connection reaches its server: a stream on a pooled session (with retries),
// or a stream on a private session. Both move to the fallback upstream when the requested one is
// degraded or fails, and probe the requested one once when the fallback fails.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/conn_error.hpp"
#include "mux/mux_connection.hpp"
#include "tqrdx/stream_open.hpp"
#include "upstream/upstream_client.hpp"

namespace zelp::upstream {

inline constexpr int kOpenStreamRetryAttempts = 4;
inline constexpr int kConnectAttemptsPerHandout = 2;

struct OpenedStream {
    mux::MuxStream stream;    // the caller's from now on
    NegotiatedCaps caps;      // of the connection that carries it
    std::string upstream_id;  // the upstream actually used
};

// The configured fallback of `routed`, when it names another upstream that has a client.
std::optional<std::string> usable_fallback(const UpstreamClientMap& clients,
                                           const config::ValidatedConfig& config, const std::string& routed);

// Error texts begin with `purpose`.
asio::awaitable<tl::expected<OpenedStream, base::ConnError>> open_stream(
    const UpstreamClientMap& clients, const config::ValidatedConfig& config, std::string purpose,
    std::string upstream_id, tqrdx::StreamOpen open);
asio::awaitable<tl::expected<OpenedStream, base::ConnError>> open_dedicated_stream(
    const UpstreamClientMap& clients, const config::ValidatedConfig& config, std::string purpose,
    std::string upstream_id, tqrdx::StreamOpen open);

}  // namespace zelp::upstream
