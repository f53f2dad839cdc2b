#include "inbound/socks5_server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <map>
#include <unordered_set>
#include <vector>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "base/endpoint.hpp"
#include "base/os_error.hpp"
#include "base/transport_counters.hpp"
#include "gameboost/classification.hpp"
#include "gameboost/udp_notices.hpp"
#include "inbound/association_targets.hpp"
#include "inbound/socks5_messages.hpp"
#include "platform/sock_diag.hpp"
#include "session/direct_opener.hpp"
#include "session/relay.hpp"
#include "session/route_plan.hpp"
#include "session/socket_end.hpp"
#include "session/stream_end.hpp"
#include "session/stream_opener.hpp"
#include "session/target.hpp"
#include "tqrdx/control_frame.hpp"
#include "tqrdx/datagram.hpp"

namespace zelp::inbound {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Result = tl::expected<void, base::ConnError>;
using base::ConnError;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Takes what is already waiting, up to into.size() bytes, without waiting: the count taken, or the
// error ("early eof" when the client ended its side).
tl::expected<std::size_t, ConnError> receive_available(tcp::socket& client, asio::mutable_buffer into) {
    std::size_t done = 0;
    while (done < into.size()) {
        std::error_code ec;
        done += session::receive_waiting(client, into + done, 0, ec);
        if (!ec) continue;
        if (ec == asio::error::would_block) break;
        if (ec == asio::error::eof) return tl::unexpected(ConnError::io("early eof"));
        return tl::unexpected(ConnError::from_os(ec));
    }
    return done;
}

// A read during negotiation: the bytes, the negotiation deadline passing, or the error text.
enum class ReadOutcome { Done, TimedOut, Failed };
struct Negotiation {
    tcp::socket& client;
    asio::steady_timer& deadline;
    std::optional<ConnError> error;  // when Failed

    asio::awaitable<ReadOutcome> read_exact(asio::mutable_buffer into) {
        // What has already arrived is taken at once: no deadline race, no readiness wait.
        auto taken = receive_available(client, into);
        if (!taken) {
            error = taken.error();
            co_return ReadOutcome::Failed;
        }
        if (*taken == into.size()) co_return ReadOutcome::Done;
        into += *taken;
        auto outcome = co_await (asio::async_read(client, into, kTuple) || deadline.async_wait(kTuple));
        if (outcome.index() == 1) co_return ReadOutcome::TimedOut;
        auto [ec, n] = std::get<0>(outcome);
        if (ec == asio::error::eof) {
            error = ConnError::io("early eof");
            co_return ReadOutcome::Failed;
        }
        if (ec) {
            error = ConnError::from_os(ec);
            co_return ReadOutcome::Failed;
        }
        co_return ReadOutcome::Done;
    }

    // Reads until `bytes` holds `total` bytes.
    asio::awaitable<ReadOutcome> read_up_to(base::Bytes& bytes, std::size_t total) {
        const std::size_t have = bytes.size();
        bytes.resize(total);
        ReadOutcome got = co_await read_exact(asio::buffer(bytes.data() + have, total - have));
        co_return got;
    }
};

// Reads into `bytes` as long as `parse` asks for more, never past what it asks for; `parsed` holds its
// last answer.
template <class Parsed>
asio::awaitable<ReadOutcome> read_message(Negotiation& n, base::Bytes& bytes, Parsed (*parse)(base::ByteView),
                                          Parsed& parsed) {
    parsed = parse(bytes);
    while (const auto* need = std::get_if<socks5::NeedBytes>(&parsed)) {
        const std::size_t total = need->total;
        ReadOutcome got = co_await n.read_up_to(bytes, total);
        if (got != ReadOutcome::Done) co_return got;
        parsed = parse(bytes);
    }
    co_return ReadOutcome::Done;
}

asio::awaitable<void> write_reply(tcp::socket& client, asio::const_buffer reply) {
    co_await asio::async_write(client, reply, kTuple);  // a failed reply is seen as the connection closing
}

// The client's first bytes, if they come within the window: one read of at most `limit` bytes, or
// nothing. The wait is a peek, which takes nothing, so a window that ends first loses no bytes; it
// sees bytes that came with the request at once, and since Asio retries a peek that finds nothing, a
// readiness report for bytes already taken cannot end it. What was peeked is then taken, which
// cannot wait: it is already there.
asio::awaitable<tl::expected<base::Bytes, ConnError>> read_early_data(
    tcp::socket& client, std::size_t limit, std::chrono::milliseconds window_length) {
    asio::steady_timer window(client.get_executor(), window_length);
    base::Bytes early(limit);
    auto outcome = co_await (client.async_receive(asio::buffer(early), tcp::socket::message_peek, kTuple) ||
                             window.async_wait(kTuple));
    if (outcome.index() == 1) co_return base::Bytes();  // the window ended first
    auto [ec, n] = std::get<0>(outcome);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return base::Bytes();  // the client ended its side
    if (ec) co_return tl::unexpected(ConnError::from_os(ec));
    std::error_code taken_ec;
    const std::size_t taken = client.receive(asio::buffer(early.data(), n), 0, taken_ec);
    if (taken_ec) co_return tl::unexpected(ConnError::from_os(taken_ec));
    early.resize(taken);
    co_return early;
}

asio::awaitable<Result> proxied_connect(tcp::socket& client, const InboundContext& ctx,
                                        const tqrdx::TargetAddr& target, const std::string& upstream,
                                        const Socks5Timings& timings) {
    tqrdx::StreamOpen open;
    open.command = tqrdx::kCommandTcpConnect;
    open.target = target;
    const std::uint64_t zero_rtt = ctx.config->settings.zero_rtt_max;
    if (zero_rtt != 0) {
        auto early = co_await read_early_data(
            client, static_cast<std::size_t>(std::min<std::uint64_t>(zero_rtt, kEarlyDataCap)),
            timings.early_data);
        if (!early) co_return tl::unexpected(std::move(early.error()));
        if (!early->empty()) ctx.counters->add(base::Counter::DataBytesSent, early->size());
        open.set_initial_data(std::move(*early));
    }
    auto opened = co_await session::open_pooled(ctx, "open SOCKS TCP stream", upstream, std::move(open));
    if (!opened) {
        auto reply = socks5::failure_reply(socks5::Reply::GeneralFailure);
        co_await write_reply(client, asio::buffer(reply));
        co_return tl::unexpected(std::move(opened.error()).behind("open stream failed"));
    }
    co_await write_reply(client, asio::buffer(socks5::kProxiedSuccess));
    session::SocketEnd client_end(client);
    session::RelayOptions options;
    co_return co_await session::relay_with_stream(client_end, opened->stream, *ctx.counters,
                                                  std::move(options));
}

// A direct CONNECT: the target's addresses are known before the reply, so one that is this client's
// own listener or a blocked address is refused (0x02) instead of connected to. A failed resolution
// still gets the success reply and then the closed connection, as a failed connect does.
asio::awaitable<Result> direct_connect(tcp::socket& client, const InboundContext& ctx,
                                       const tqrdx::TargetAddr& target) {
    auto endpoints = co_await session::resolve_direct(target, ctx.direct_resolver());
    if (!endpoints) {
        co_await write_reply(client, asio::buffer(socks5::kDirectSuccess));
        co_return tl::unexpected(std::move(endpoints.error()));
    }
    auto allowed = session::screen_direct(std::move(*endpoints), ctx, target);
    if (allowed.empty()) {
        auto refused = socks5::failure_reply(socks5::Reply::NotAllowedByRuleset);
        co_await write_reply(client, asio::buffer(refused));
        co_return Result{};
    }
    co_await write_reply(client, asio::buffer(socks5::kDirectSuccess));
    const session::DirectConnector connector =
        session::plain_connector();  // named: no temporary inside co_await
    auto connected =
        co_await session::connect_direct(std::move(allowed), connector, session::NoDelay::Required);
    if (!connected) co_return tl::unexpected(std::move(connected.error()));
    session::SocketEnd client_end(client, session::kDirectCopyBuffer);
    session::RelayOptions options;
    co_return co_await session::relay_with_socket(client_end, *connected, *ctx.counters, std::move(options));
}

asio::awaitable<Result> connect_command(tcp::socket& client, const InboundContext& ctx,
                                        tqrdx::TargetAddr requested, const Socks5Timings& timings) {
    // A name holding a control character, an IPv6 target and a fake address that stands for no name
    // reach no host.
    auto target = session::normalize_target(ctx.split_dns.get(), std::move(requested));
    if (!target) {
        auto unreachable = socks5::failure_reply(socks5::Reply::HostUnreachable);
        co_await write_reply(client, asio::buffer(unreachable));
        co_return Result{};
    }
    session::RoutePlan plan = session::plan_route(ctx, *target);
    switch (plan.kind) {
        case session::RoutePlan::Kind::Block:
        case session::RoutePlan::Kind::Fail: {
            auto refused = socks5::failure_reply(socks5::Reply::NotAllowedByRuleset);
            co_await write_reply(client, asio::buffer(refused));
            co_return Result{};
        }
        case session::RoutePlan::Kind::Direct: {
            auto direct = co_await direct_connect(client, ctx, *target);
            co_return direct;
        }
        case session::RoutePlan::Kind::Tunnel:
            break;
    }
    auto proxied = co_await proxied_connect(client, ctx, *target, plan.upstream, timings);
    co_return proxied;
}

// Who may use an association's relay socket. Its port can be read by every local user (/proc/net/udp),
// and another user on the same machine sends from 127.0.0.1 as well: the association belongs to the
// first sender that passes these checks, and everything from any other address or port is dropped.
struct SenderCheck {
    base::IpAddr tcp_peer;                       // the SOCKS5 client's address
    std::optional<base::IpAddr> declared_ip;     // the request's DST.ADDR when it was not zero
    std::optional<std::uint16_t> declared_port;  // the request's DST.PORT when it was not zero
    std::optional<std::uint32_t> client_uid;     // owner of the client's TCP socket, when it is local

    bool address_fits(const base::SocketAddr& from) const {
        if (declared_ip) {
            if (from.ip() != *declared_ip) return false;
        } else if (from.ip() != tcp_peer && !(is_local(from.ip()) && is_local(tcp_peer))) {
            // The relay socket listens on 127.0.0.1: a client on this machine reaches it from there
            // whatever address its TCP connection came from (::1 with an IPv6 listener); the owner
            // check below tells such clients apart.
            return false;
        }
        return !declared_port || from.port() == *declared_port;
    }

    static bool is_local(const base::IpAddr& a) {
        if (a.is_loopback()) return true;
        const auto& b = a.bytes();
        if (!a.is_v6()) return false;
        for (int i = 0; i < 10; ++i) {
            if (b[i] != 0) return false;
        }
        return b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;  // ::ffff:127.x.y.z
    }
};

// The uid of the local socket that sends from `local`, if the kernel tells. A UDP socket that never
// bound sends from 127.0.0.1 but is bound to the unspecified address.
std::optional<std::uint32_t> local_socket_uid(std::uint8_t protocol, const base::SocketAddr& local) {
    auto sockets = platform::sockets_bound_to(protocol, local);
    if ((!sockets || sockets->empty()) && protocol == IPPROTO_UDP) {
        const base::IpAddr any = local.ip().is_v4() ? base::IpAddr() : base::IpAddr::v6({});
        sockets = platform::sockets_bound_to(protocol, base::SocketAddr(any, local.port()));
    }
    if (!sockets || sockets->empty()) return std::nullopt;
    return sockets->front().uid;
}

bool is_zero(const tqrdx::TargetAddr& t) {
    return t.kind != tqrdx::TargetAddr::Kind::Domain &&
           std::all_of(t.ip.begin(), t.ip.end(), [](std::uint8_t b) { return b == 0; });
}

SenderCheck sender_check_for(tcp::socket& client, const tqrdx::TargetAddr& declared) {
    SenderCheck check;
    std::error_code ec;
    tcp::endpoint peer = client.remote_endpoint(ec);
    check.tcp_peer = base::from_endpoint(peer).ip();
    if (declared.kind != tqrdx::TargetAddr::Kind::Domain && !is_zero(declared)) {
        check.declared_ip =
            declared.kind == tqrdx::TargetAddr::Kind::Ipv4
                ? base::IpAddr::v4({declared.ip[0], declared.ip[1], declared.ip[2], declared.ip[3]})
                : base::IpAddr::v6(declared.ip);
    }
    if (declared.port != 0) check.declared_port = declared.port;
    return check;
}

// The association's relay: three loops, one per source, so none can starve the others; the first to
// end ends the association (the operator running them cancels the other two).
struct Association {
    tcp::socket& client;
    udp::socket& relay;
    mux::MuxStream& stream;
    const InboundContext& ctx;
    std::uint32_t assoc_id;
    SenderCheck check;
    std::optional<udp::endpoint> client_udp;  // the first sender that passed the checks
    AssociationTargets targets;
    std::unordered_set<std::uint16_t> refused_senders;  // loopback ports of other users' senders
};

// Other users' sender ports remembered at most; a flood of them only costs their queries again.
constexpr std::size_t kMaxRefusedSenders = 4096;

// Whether a datagram from `from` belongs to this association; the first one that passes every check
// ties it to its sender. The owner check is a quick query of the kernel's socket table, made here
// rather than on the shared blocking pool (which a stream of senders could fill); a sender that failed
// it is not asked about again.
bool accept_sender(Association& a, const udp::endpoint& from) {
    if (a.client_udp) return from == *a.client_udp;
    const base::SocketAddr sender = base::from_endpoint(from);
    if (!a.check.address_fits(sender)) return false;
    // On this machine both ends are sockets the kernel can name the owners of: a sender of another
    // user is not the client, whatever port it guessed first.
    if (a.check.client_uid && sender.ip().is_loopback()) {
        if (a.refused_senders.contains(sender.port())) return false;
        if (local_socket_uid(IPPROTO_UDP, sender) != a.check.client_uid) {
            if (a.refused_senders.size() >= kMaxRefusedSenders) a.refused_senders.clear();
            a.refused_senders.insert(sender.port());
            return false;
        }
    }
    a.client_udp = from;
    return true;
}

asio::awaitable<Result> client_loop(Association& a) {
    std::array<std::uint8_t, 512> discard;
    for (;;) {
        auto [ec, n] = co_await a.client.async_read_some(asio::buffer(discard), kTuple);
        if (ec == asio::error::eof) {
            co_await a.stream.shutdown();
            co_return Result{};
        }
        if (ec) co_return tl::unexpected(ConnError::from_os(ec));
    }
}

asio::awaitable<Result> udp_loop(Association& a) {
    std::vector<std::uint8_t> buf(kUdpRelayBuffer);
    const gameboost::GameBoostPolicy policy(*a.ctx.config);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await a.relay.async_receive_from(asio::buffer(buf), from, kTuple);
        if (ec) co_return tl::unexpected(ConnError::from_os(ec));
        if (!accept_sender(a, from)) continue;
        auto request = socks5::parse_udp_request(base::ByteView(buf.data(), n));
        if (!request || request->target.kind == tqrdx::TargetAddr::Kind::Ipv6) continue;
        if (request->target.kind == tqrdx::TargetAddr::Kind::Domain &&
            session::has_control_character(request->target.domain)) {
            continue;
        }
        auto target = a.targets.resolve(a.ctx.split_dns.get(), request->target);
        if (!target) continue;
        if (target->kind == tqrdx::TargetAddr::Kind::Domain && policy.legacy_udp_forbidden(*target)) {
            a.ctx.udp_notices->refusals.refuse(target->to_string(),
                                               "Marathon realtime UDP must not use legacy UDP_ASSOCIATE");
            continue;
        }
        tqrdx::Datagram d{a.assoc_id, std::move(*target),
                          base::Bytes(request->payload.begin(), request->payload.end())};
        auto message = tqrdx::encode_datagram(d);
        if (!message) continue;  // a name the wire form cannot carry
        std::size_t payload = d.payload.size();
        auto sent = co_await a.stream.write(std::move(*message));
        if (!sent) co_return tl::unexpected(session::conn_error_of(sent.error()));
        a.ctx.counters->add(base::Counter::DataBytesSent, payload);
    }
}

asio::awaitable<Result> stream_loop(Association& a) {
    for (;;) {
        mux::StreamRead r = co_await a.stream.read();
        if (r.status != mux::ReadStatus::Data) co_return Result{};  // closed by the far side
        auto d = tqrdx::decode_datagram(r.data);
        if (!d || !a.client_udp) continue;  // undecodable, or no client address to answer yet
        auto reply = socks5::udp_reply(d->remote, d->payload);
        if (!reply) co_return tl::unexpected(ConnError::protocol(reply.error()));
        auto [ec, n] = co_await a.relay.async_send_to(asio::buffer(*reply), *a.client_udp, kTuple);
        if (ec) co_return tl::unexpected(ConnError::from_os(ec));
        a.ctx.counters->add(base::Counter::DataBytesReceived, d->payload.size());
    }
}

asio::awaitable<Result> udp_associate(tcp::socket& client, const InboundContext& ctx,
                                      const tqrdx::TargetAddr& declared) {
    SenderCheck check = sender_check_for(client, declared);
    if (SenderCheck::is_local(check.tcp_peer)) {
        std::error_code ec;
        base::SocketAddr peer = base::from_endpoint(client.remote_endpoint(ec));
        if (peer.ip().is_v6() && !peer.ip().is_loopback()) {  // ::ffff:127.x.y.z: the socket is an IPv4 one
            const auto& b = peer.ip().bytes();
            peer = base::SocketAddr(base::IpAddr::v4({b[12], b[13], b[14], b[15]}), peer.port());
        }
        if (!ec) check.client_uid = local_socket_uid(IPPROTO_TCP, peer);
    }

    udp::socket relay(client.get_executor());
    std::error_code ec;
    relay.open(udp::v4(), ec);
    if (!ec) relay.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    udp::endpoint local;
    if (!ec) local = relay.local_endpoint(ec);
    if (ec) co_return tl::unexpected(ConnError::from_os(ec));

    tqrdx::StreamOpen open;
    open.command = tqrdx::kCommandUdpAssociate;
    open.target = tqrdx::TargetAddr::from_ip(base::IpAddr::v4({0, 0, 0, 0}), 0);
    const std::string& upstream_id = ctx.config->default_upstream;
    auto opened = co_await session::open_dedicated(ctx, "open SOCKS UDP dedicated stream", upstream_id, open);
    if (!opened) {
        base::diag::line(
            fmt::format("socks-udp: dedicated UDP_ASSOCIATE stream failed ({}); falling back to shared pool",
                        opened.error().display()));
        opened = co_await session::open_pooled(ctx, "open SOCKS UDP stream (shared pool fallback)",
                                               upstream_id, open);
        if (!opened) co_return tl::unexpected(std::move(opened.error()));
    }
    mux::MuxStream& stream = opened->stream;

    mux::StreamRead first = co_await stream.read();
    if (first.status != mux::ReadStatus::Data) {
        co_return tl::unexpected(ConnError::protocol("server closed UDP_ASSOCIATE stream before READY"));
    }
    auto frame = tqrdx::decode_control(first.data);
    if (!frame) co_return tl::unexpected(ConnError::protocol(frame.error().display()));
    const auto* ready = std::get_if<tqrdx::UdpAssocReady>(&*frame);
    if (ready == nullptr) {
        co_return tl::unexpected(ConnError::protocol(
            fmt::format("expected UDP assoc ready, got {}", tqrdx::debug_string(*frame))));
    }

    base::Bytes reply = socks5::udp_associate_success(base::from_endpoint(local));
    co_await write_reply(client, asio::buffer(reply));

    Association a{client, relay, stream, ctx, ready->assoc_id, std::move(check), std::nullopt, {}};
    auto ended = co_await (client_loop(a) || udp_loop(a) || stream_loop(a));
    switch (ended.index()) {
        case 0:
            co_return std::get<0>(ended);
        case 1:
            co_return std::get<1>(ended);
        default:
            co_return std::get<2>(ended);
    }
}

}  // namespace

asio::awaitable<Result> serve_socks5(tcp::socket client, std::shared_ptr<const InboundContext> ctx,
                                     Socks5Timings timings) {
    asio::steady_timer deadline(client.get_executor(), timings.negotiation);
    Negotiation n{client, deadline, {}};

    base::Bytes greeting;
    std::variant<socks5::NeedBytes, socks5::Greeting> greeted;
    ReadOutcome got = co_await read_message(n, greeting, socks5::parse_greeting, greeted);
    if (got == ReadOutcome::TimedOut) co_return Result{};
    if (got == ReadOutcome::Failed) co_return tl::unexpected(std::move(*n.error));
    const socks5::Greeting choice = std::get<socks5::Greeting>(greeted);
    if (choice == socks5::Greeting::NotSocks5) co_return Result{};
    const bool no_auth = choice == socks5::Greeting::NoAuthentication;
    std::array<std::uint8_t, 2> method = {socks5::kVersion,
                                          no_auth ? socks5::kNoAuthentication : socks5::kNoAcceptableMethod};
    co_await write_reply(client, asio::buffer(method));
    if (!no_auth) co_return Result{};

    base::Bytes request_bytes;
    std::variant<socks5::NeedBytes, socks5::Request, socks5::RequestRefusal> parsed;
    got = co_await read_message(n, request_bytes, socks5::parse_request, parsed);
    if (got == ReadOutcome::TimedOut) co_return Result{};
    if (got == ReadOutcome::Failed) co_return tl::unexpected(std::move(*n.error));
    if (const auto* refusal = std::get_if<socks5::RequestRefusal>(&parsed)) {
        if (refusal->reply) {
            auto reply = socks5::failure_reply(*refusal->reply);
            co_await write_reply(client, asio::buffer(reply));
        }
        if (refusal->error) co_return tl::unexpected(ConnError::protocol(*refusal->error));
        co_return Result{};
    }
    socks5::Request request = std::get<socks5::Request>(std::move(parsed));
    deadline.cancel();

    if (request.command == socks5::Command::Connect) {
        auto connected = co_await connect_command(client, *ctx, std::move(request.target), timings);
        co_return connected;
    }
    auto associated = co_await udp_associate(client, *ctx, request.target);
    co_return associated;
}

}  // namespace zelp::inbound
