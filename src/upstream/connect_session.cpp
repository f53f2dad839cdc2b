/*
 * Opens one upstream session. Transport settings come from the upstream config, then pinned
 * addresses or a fresh lookup are tried one by one, each bounded by the connect deadline. When
 * every pinned address fails, a fresh lookup is walked, skipping those already tried. On a
 * transport, a multiplexer is started, the server's Caps is awaited and checked before ours is
 * sent, and then the heartbeat starts and the session is built with negotiated caps and a rotation
 * age. connect_session wraps this with the reconnect counters and turns cancellation exceptions
 * into a cancelled error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <random>

#include "base/cancellation.hpp"
#include "base/diag.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "cloak/cloak_transport.hpp"
#include "crypto/uuid.hpp"
#include "dns/server_lookup.hpp"
#include "upstream/heartbeat.hpp"
#include "upstream/upstream_client.hpp"

namespace zelp::upstream {

namespace {

using namespace asio::experimental::awaitable_operators;
using base::Counter;
// With as_tuple, the timer's wait yields its error code instead of throwing, so each `||` race
// ends as a variant whose index 1 means the timer finished first.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Result = tl::expected<std::shared_ptr<UpstreamSession>, base::ConnError>;

// Truncates toward zero, so 1500 ms prints as "1".
std::string seconds_text(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The messages of a hex decoder that explains itself.
tl::expected<std::array<std::uint8_t, 32>, std::string> decode_key(std::string_view hex) {
    // Characters are checked before length, so "xy" reports the bad character, "abc" reports an
    // odd count and 62 valid digits report the length.
    for (std::size_t i = 0; i < hex.size(); ++i) {
        char c = hex[i];
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return tl::unexpected(fmt::format("Invalid character '{}' at position {}", c, i));
    }
    if (hex.size() % 2 != 0) return tl::unexpected(std::string("Odd number of digits"));
    if (hex.size() != 64) return tl::unexpected(std::string("Invalid string length"));
    auto bytes = base::from_hex(hex);
    std::array<std::uint8_t, 32> key{};
    // The length check above leaves exactly 64 digits, i.e. 32 bytes, to fill the key.
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

tl::expected<cloak::TransportParams, std::string> transport_params(const config::UpstreamConfig& u) {
    cloak::TransportParams p;
    bool reality = u.mode == "reality";
    p.mode = reality ? cloak::TlsMode::Reality : cloak::TlsMode::Standard;
    // Reality mode takes its server name from masquerade_domain and needs the decoded public key;
    // standard mode uses the configured SNI.
    if (reality) {
        if (!u.masquerade_domain)
            return tl::unexpected(
                std::string("internal: reality upstream missing masquerade_domain after validation"));
        p.server_name = *u.masquerade_domain;
        if (!u.reality_public_key)
            return tl::unexpected(
                std::string("internal: reality upstream missing reality_public_key after validation"));
        auto key = decode_key(*u.reality_public_key);
        if (!key) return tl::unexpected("reality_public_key hex decode: " + key.error());
        p.reality_key = *key;
    } else {
        p.server_name = u.sni;
    }
    // A configured DER file pins trust to that one certificate and overrides verify_cert; without
    // it, verify_cert picks built-in roots or no verification.
    if (u.trusted_cert_der_path) {
        auto der = base::read_whole_file(*u.trusted_cert_der_path);
        if (!der) {
            return tl::unexpected(fmt::format("failed to read trusted_cert_der_path `{}`: {}",
                                              *u.trusted_cert_der_path, der.error()));
        }
        p.trust = {tls::TrustMode::OneCertificate, base::Bytes(der->begin(), der->end())};
    } else {
        p.trust = {u.verify_cert ? tls::TrustMode::BuiltinRoots : tls::TrustMode::None, {}};
    }
    auto uuid = crypto::parse_uuid(u.uuid);
    if (!uuid) return tl::unexpected(uuid.error());
    p.uuid = *uuid;
    return p;
}

// Resolves `server` now, with the texts of a failed connect.
asio::awaitable<tl::expected<std::vector<base::SocketAddr>, base::ConnError>> resolve_server(
    const UpstreamClient& c) {
    auto addrs = co_await dns::lookup_server(c.settings().server, c.resolver());
    if (!addrs) {
        co_return tl::unexpected(base::ConnError::io(fmt::format(
            "server address `{}` did not resolve: {}", c.settings().server, addrs.error().display())));
    }
    // An empty list is treated as a failure too, so a walk over the result always has at least one
    // address.
    if (addrs->empty()) {
        co_return tl::unexpected(
            base::ConnError::io(fmt::format("server address `{}` did not resolve", c.settings().server)));
    }
    co_return std::move(*addrs);
}

// Filled with exactly one outcome: a transport, a timeout or an error.
struct Attempt {
    std::unique_ptr<cloak::CloakTransport> transport;  // on success
    bool timed_out = false;
    std::optional<base::ConnError> error;  // otherwise
};

// One address, bounded by the connect deadline.
asio::awaitable<Attempt> attempt(base::SocketAddr addr, const cloak::TransportParams& params,
                                 Clock::duration deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The `||` operator returns when either side completes and cancels the other, so a connect
    // never outlives its deadline here.
    auto result = co_await (cloak::connect_transport(addr, params) || timer.async_wait(kTuple));
    Attempt a;
    if (result.index() == 1) {
        a.timed_out = true;
    } else if (auto& t = std::get<0>(result); t) {
        a.transport = std::move(*t);
    } else {
        a.error = t.error().conn_error();
    }
    co_return a;
}

// The outcome of walking one address list.
struct Walk {
    std::unique_ptr<cloak::CloakTransport> transport;  // the first address that connected
    base::SocketAddr connected;                        // its address
    bool gave_up = false;                              // the caller cancelled: stop without a word
};

// Tries `addrs` in order, skipping those in `skip`, each bounded by the connect deadline; `last_error`
// keeps the most recent failure. The first walk (over the pinned or resolved list) prints a line for a
// timed-out address; the walk over a fresh lookup only records it.
asio::awaitable<Walk> walk(const UpstreamClient& client, const cloak::TransportParams& params,
                           const std::vector<base::SocketAddr>& addrs,
                           const std::vector<base::SocketAddr>& skip, bool fresh,
                           std::optional<base::ConnError>& last_error) {
    // Each address gets the full deadline, so a list of n addresses can take up to n deadlines.
    const auto deadline = client.timings().connect_deadline;
    Walk w;
    for (const base::SocketAddr& addr : addrs) {
        // In the fresh walk, `skip` holds the pinned list: pinned {A, B} and fresh {B, C} try only
        // C.
        if (std::find(skip.begin(), skip.end(), addr) != skip.end()) continue;
        Attempt a = co_await attempt(addr, params, deadline);
        // Checked before the attempt's result is used, so a transport that connected just as the
        // caller gave up is dropped with the Attempt.
        bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
        if (gave_up_now) {
            w.gave_up = true;
            co_return w;
        }
        if (a.transport) {
            w.transport = std::move(a.transport);
            w.connected = addr;
            co_return w;
        }
        // Each failure overwrites the previous one, so only the last address's reason is reported.
        if (!a.timed_out) {
            last_error = a.error;
        } else if (fresh) {
            last_error = base::ConnError(base::ConnErrorKind::Timeout,
                                         fmt::format("connect (fresh DNS) timed out after {} s ({})",
                                                     seconds_text(deadline), addr.to_string()));
        } else {
            base::diag::line(fmt::format("upstream `{}`: connect to {} timed out after {} s, trying next IP",
                                         client.id(), addr.to_string(), seconds_text(deadline)));
            last_error = base::ConnError(
                base::ConnErrorKind::Timeout,
                fmt::format("connect timed out after {} s ({})", seconds_text(deadline), addr.to_string()));
        }
    }
    co_return w;
}

asio::awaitable<Result> connect_inner(UpstreamClient& client) {
    const config::UpstreamConfig& u = client.settings();
    auto& counters = client.counters();
    auto params = transport_params(u);
    // Configuration problems surface as an I/O connect error carrying the text from
    // transport_params.
    if (!params) co_return tl::unexpected(base::ConnError::io(params.error()));
    bool reality = params->mode == cloak::TlsMode::Reality;

    // Pinned addresses first, a fresh lookup when all of them failed; unpinned: a lookup now.
    bool pinned = !u.pinned_addrs.empty();
    std::vector<base::SocketAddr> addrs = u.pinned_addrs;
    if (!pinned) {
        auto resolved = co_await resolve_server(client);
        if (!resolved) co_return tl::unexpected(std::move(resolved.error()));
        addrs = std::move(*resolved);
    }
    std::optional<base::ConnError> last_error;
    const std::vector<base::SocketAddr> nothing_tried;
    // The first walk skips nothing and prints a line for each timeout.
    Walk w = co_await walk(client, *params, addrs, nothing_tried, false, last_error);
    if (w.gave_up) co_return tl::unexpected(base::ConnError::cancelled());
    // A fresh lookup happens only for pinned upstreams; an unpinned list that all failed is final.
    if (!w.transport && pinned) {
        base::diag::line(
            fmt::format("upstream `{}`: all {} pinned IP(s) failed \u2014 performing fresh DNS lookup", u.id,
                        addrs.size()));
        auto fresh = co_await resolve_server(client);
        if (!fresh) co_return tl::unexpected(std::move(fresh.error()));
        // The pinned list becomes the skip list, and fresh=true records timeouts without printing
        // them.
        w = co_await walk(client, *params, *fresh, addrs, true, last_error);
        if (w.gave_up) co_return tl::unexpected(base::ConnError::cancelled());
        if (w.transport) {
            base::diag::line(fmt::format("upstream `{}`: fresh DNS resolved to {} \u2014 connected", u.id,
                                         w.connected.to_string()));
        }
    }
    std::unique_ptr<cloak::CloakTransport> transport = std::move(w.transport);
    if (!transport) {
        // Handshake counters are kept only for reality upstreams.
        if (reality) counters.add(Counter::RealityHandshakesFailed);
        // The fallback text covers a fresh walk that tried nothing, e.g. a lookup that returned
        // only pinned addresses.
        co_return tl::unexpected(last_error.value_or(base::ConnError::io("server address did not resolve")));
    }
    if (reality) counters.add(Counter::RealityHandshakesOk);

    // The multiplexer, then the server's Caps and ours.
    const auto& settings = client.config().settings;
    auto mux = mux::MuxConnection::start(std::move(transport), settings.pool_max_streams_per_conn);
    asio::steady_timer caps_timer(co_await asio::this_coro::executor, client.timings().caps_deadline);
    // The first control message must arrive within caps_deadline, or the connect fails with a
    // timeout.
    auto first = co_await (mux->recv_control() || caps_timer.async_wait(kTuple));
    // Checked before the outcome is looked at, so a caller that gave up gets cancelled rather than
    // a timeout or protocol error.
    bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up_now) co_return tl::unexpected(base::ConnError::cancelled());
    if (first.index() == 1) {
        co_return tl::unexpected(base::ConnError(
            base::ConnErrorKind::Timeout,
            fmt::format("server sent no CAPS within {} s", seconds_text(client.timings().caps_deadline))));
    }
    auto& message = std::get<0>(first);
    // An empty message means the connection ended before anything arrived.
    if (!message) co_return tl::unexpected(base::ConnError::protocol("connection closed before CAPS"));
    auto server_caps = check_server_caps(*message);
    if (!server_caps) co_return tl::unexpected(base::ConnError::protocol(server_caps.error()));
    // Ours is sent only after the server's Caps passed the check, so a rejected server never
    // receives it.
    auto ours = tqrdx::encode_control(kClientCaps);
    if (!ours) co_return tl::unexpected(base::ConnError::protocol(ours.error().display()));
    if (auto sent = co_await mux->send_control(*ours); !sent)
        co_return tl::unexpected(sent.error().conn_error());
    // A second check after the send, so no heartbeat or session is created for a caller that left
    // meanwhile.
    gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up_now) co_return tl::unexpected(base::ConnError::cancelled());

    // The heartbeat, the negotiated caps and the rotation age.
    start_heartbeat(co_await asio::this_coro::executor, u.id, mux, client.timings());
    auto session = std::make_shared<UpstreamSession>();
    session->mux = std::move(mux);
    session->caps = negotiate(kClientCaps, *server_caps);
    // One generator per thread, seeded once; the uniform [0, 1) draw matches the fraction range
    // rotation_age expects.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    session->rotation_age =
        rotation_age(settings.session_rotation_secs, std::uniform_real_distribution<double>(0.0, 1.0)(rng));
    // Both stamps share one instant, so a new session counts as just used.
    session->created_at = session->last_used = Clock::now();
    co_return session;
}

}  // namespace

asio::awaitable<Result> connect_session(UpstreamClient& client) {
    client.counters().add(Counter::ReconnectAttempts);
    // Holds a cancelled error until connect_inner returns, so the catch below only has to replace
    // it.
    Result result = tl::unexpected(base::ConnError::cancelled());
    try {
        result = co_await connect_inner(client);
    } catch (const asio::system_error& e) {
        // The await after a cancellation throws; anything else aborted is a failure with its own text.
        if (!base::is_cancellation(e)) throw;
        // The exception's own text is kept in the cancelled error.
        result = tl::unexpected(base::ConnError::cancelled(e.what()));
    }
    // A connect its caller abandoned (the warm-up limit, a client that went away) counts as neither
    // success nor failure.
    bool gave_up_now = base::gave_up(co_await asio::this_coro::cancellation_state);
    // A success or failure is counted only when the caller still waits for the result.
    if (!gave_up_now) {
        client.counters().add(result ? Counter::ReconnectSuccess : Counter::ReconnectFailed);
    }
    co_return result;
}

}  // namespace zelp::upstream
