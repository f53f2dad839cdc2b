#pragma once
// The HTTP proxy side of the mixed port: one request head read and interpreted, then the connection is
// a byte tunnel (CONNECT) or carries the one plain request with its target rewritten to origin form,
// directly or through an upstream's stream, or it gets one of the fixed refusals.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "base/conn_error.hpp"
#include "inbound/inbound_context.hpp"
#include "mux/mux_connection.hpp"
#include "session/stream_opener.hpp"
#include "tqrdx/stream_open.hpp"
#include "upstream/open_stream.hpp"

namespace zelp::inbound {

struct HttpProxyTimings {
    std::chrono::steady_clock::duration head_deadline = std::chrono::seconds(5);  // from the handler's start
    // How long a CONNECT stream may stay silent before it counts as opened: a server that confirms
    // connects gets long enough for a slow target; one that does not is only given the chance to reset.
    std::chrono::steady_clock::duration confirm_wait = std::chrono::seconds(10);
    std::chrono::steady_clock::duration unconfirmed_wait = std::chrono::milliseconds(250);
};

// Serves one connection whose first byte (an ASCII capital letter) is still unread. The refusals (400,
// 403, 408, 502) are successes; an upstream failure is "open stream failed: {}" with nothing written.
// Run it on the connection's strand.
asio::awaitable<tl::expected<void, base::ConnError>> serve_http_proxy(
    asio::ip::tcp::socket client, std::shared_ptr<const InboundContext> ctx, HttpProxyTimings timings = {});

// A request head up to and including its blank line, and what arrived after it.
struct RequestHead {
    std::string head;
    std::string leftover;
};

// Reads until the first blank line within `deadline`, at most kHeadLimit bytes of head.
asio::awaitable<tl::expected<RequestHead, std::string>> read_request_head(
    asio::ip::tcp::socket& client, std::chrono::steady_clock::duration deadline);

// How a CONNECT stream answered while the client waited for its 200.
enum class Confirmation {
    Confirmed,     // data (possibly empty) arrived, or a server that never confirms stayed silent
    NotConfirmed,  // a server that confirms connects stayed silent for the whole wait
    Closed,        // the stream ended or was reset: the server could not reach the target
};
struct ConfirmResult {
    Confirmation outcome = Confirmation::Closed;
    std::optional<base::Bytes> first;  // the data that confirmed, for the client
};

asio::awaitable<ConfirmResult> await_connect_confirmation(mux::MuxStream& stream, bool server_confirms,
                                                          const HttpProxyTimings& timings);

// The seams of tunnel setup, so it can run over any stream source.
using StreamOpener = session::StreamOpener;
using FailureRecorder = std::function<void(const std::string& upstream_id)>;

struct TunnelRequest {
    std::string purpose;      // "open HTTP CONNECT stream" or "open HTTP proxy stream"
    std::string upstream_id;  // the routed upstream
    std::optional<std::string>
        fallback;             // a configured fallback other than the routed upstream, with a client
    bool is_connect = false;  // wait for the connect confirmation
    tqrdx::StreamOpen open;   // initial data already in it
};

struct EstablishedTunnel {
    EstablishedTunnel(upstream::OpenedStream o, std::optional<base::Bytes> f)
        : opened(std::move(o)), first(std::move(f)) {}

    upstream::OpenedStream opened;
    std::optional<base::Bytes> first;  // kept from the confirmation wait
};

// Opens the stream and, for CONNECT, waits for its confirmation, moving once to the fallback when the
// stream closes during setup. Failures are recorded on the routed upstream only. The error text begins
// with the purpose.
asio::awaitable<tl::expected<EstablishedTunnel, base::ConnError>> establish_tunnel(
    TunnelRequest request, StreamOpener opener, FailureRecorder record_failure, HttpProxyTimings timings);

}  // namespace zelp::inbound
