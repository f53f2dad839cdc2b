#include "split_dns/dns_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <variant>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "base/line_limiter.hpp"
#include "base/os_error.hpp"
#include "dns/dns_message.hpp"
#include "gameboost/classification.hpp"

namespace zelp::split_dns {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Kind = routing::RouteAction::Kind;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kNoError = 0;
constexpr std::uint8_t kServFail = 2;
constexpr std::uint8_t kNxDomain = 3;
constexpr std::uint8_t kRefused = 5;

// A full pool whose every address is still in use answers SERVFAIL: a recycled address could carry an
// application's next connection to another name.
base::Bytes fake_answer(const SplitDnsState& state, base::ByteView request, const dns::DnsQuestion& q,
                        std::uint32_t ttl) {
    std::optional<base::IpAddr> assigned = state.pool->assign(q.name);
    if (!assigned) return dns::empty_response(request, q, kServFail);
    base::IpAddr address[] = {*assigned};
    return dns::answer_response(request, q, address, ttl);
}

// What a request gets without waiting for anything, or the question that needs a real answer.
struct RealAnswer {
    dns::DnsQuestion question;
    bool pin;  // route the answer's addresses through the physical gateway
};
using Decided = std::variant<std::optional<base::Bytes>, RealAnswer>;

Decided decide(const SplitDnsState& state, base::ByteView request) {
    if (request.size() < dns::kHeaderSize) return std::nullopt;
    auto q = dns::parse_question(request);
    if (!q) return std::nullopt;
    // A name with a control character names no host anyone can reach, and would only confuse what
    // prints or matches it.
    if (std::any_of(q->name.begin(), q->name.end(), [](char ch) {
            auto c = static_cast<unsigned char>(ch);
            return c < 0x20 || c == 0x7F;
        })) {
        return dns::empty_response(request, *q, kRefused);
    }
    std::uint16_t qdcount = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
    if (qdcount != 1) return dns::empty_response(request, *q, kRefused);

    // Port 0 and no process: only name rules and the default action decide a question.
    Kind kind = state.rules->match(routing::RouteHost{q->name}, 0, std::nullopt).action.kind;
    switch (q->qtype) {
        case dns::kTypeA:
            if (gameboost::domain_suffix_match(q->name, kVoiceMediaDomain)) {
                if (kind == Kind::Block) return dns::empty_response(request, *q, kNxDomain);
                return fake_answer(state, request, *q, kVoiceMediaTtl);
            }
            if (kind == Kind::Proxy || kind == Kind::Chain)
                return fake_answer(state, request, *q, state.pool->answer_ttl());
            if (kind == Kind::Block) return dns::empty_response(request, *q, kNxDomain);
            if (!state.split_direct_real_dns && state.fake_direct) {
                return fake_answer(state, request, *q, state.pool->answer_ttl());
            }
            return RealAnswer{std::move(*q), state.split_direct_real_dns};
        case dns::kTypeAaaa:
            if (kind == Kind::Block) return dns::empty_response(request, *q, kNxDomain);
            return dns::answer_response(request, *q, {}, state.pool->answer_ttl());
        default:
            return dns::empty_response(request, *q, kNoError);
    }
}

// The name resolved for real; with `pin`, its addresses routed through the physical gateway before
// the answer leaves, so the application's connection already takes that route.
asio::awaitable<base::Bytes> real_answer(const SplitDnsState& state, base::ByteView request,
                                         const dns::DnsQuestion& q, bool pin) {
    auto resolved = co_await state.resolver->resolve(q.name, dns::kTypeA);
    if (!resolved) co_return dns::empty_response(request, q, kServFail);
    std::vector<base::IpAddr> addresses;
    for (const base::IpAddr& a : *resolved) {
        if (a.is_v4()) addresses.push_back(a);
    }
    if (pin && state.pins) {
        // Named first: GCC 12 destroys a lambda built inside a co_await expression twice.
        auto pin_all = [pins = state.pins, addresses] { pins->pin(addresses); };
        co_await base::run_blocking(std::move(pin_all));
    }
    co_return dns::answer_response(request, q, addresses, state.pool->answer_ttl());
}

// Questions of datagrams being answered for real at once, each in a task holding its request: the
// resolver bounds the distinct lookups, this bounds everything waiting on them (a flood of one name
// would otherwise pile up tasks without end). Beyond it the answer is SERVFAIL at once.
constexpr std::size_t kMaxRealAnswersInFlight = 1024;
std::atomic<std::size_t> real_answers_in_flight{0};

// A question that needs a real answer, in a task of its own, so the receive loop goes on meanwhile.
asio::awaitable<void> answer_for_real(std::shared_ptr<udp::socket> socket, udp::endpoint to,
                                      base::Bytes request, RealAnswer real,
                                      std::shared_ptr<const SplitDnsState> state) {
    struct Held {
        ~Held() { real_answers_in_flight.fetch_sub(1, std::memory_order_relaxed); }
    } held;
    base::Bytes response = co_await real_answer(*state, request, real.question, real.pin);
    co_await socket->async_send_to(asio::buffer(response), to, kTuple);  // a failed send is not reported
}

// Datagrams are taken and answered in batches of up to kBatch per system call: answers that need no
// waiting (fake addresses, refusals, empty answers) leave together in one send call, the rest in
// tasks of their own. A send the socket cannot take at once is a failed send, as for any UDP answer.
constexpr std::size_t kBatch = 32;

struct Batch {
    std::vector<std::array<std::uint8_t, kUdpReceiveBuffer>> buffers =
        std::vector<std::array<std::uint8_t, kUdpReceiveBuffer>>(kBatch);
    std::array<sockaddr_storage, kBatch> from{};
    std::array<iovec, kBatch> in_iov{};
    std::array<mmsghdr, kBatch> in{};
    std::array<base::Bytes, kBatch> answers;
    std::array<iovec, kBatch> out_iov{};
    std::array<mmsghdr, kBatch> out{};
};

// Receives until an error that is not the echo of an ICMP port-unreachable.
asio::awaitable<std::error_code> udp_receive_loop(std::shared_ptr<udp::socket> socket,
                                                  std::shared_ptr<const SplitDnsState> state) {
    auto executor = co_await asio::this_coro::executor;
    auto batch = std::make_unique<Batch>();
    std::error_code ec;
    socket->non_blocking(true, ec);
    if (ec) co_return ec;
    const int fd = socket->native_handle();
    for (;;) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            batch->in_iov[i] = {batch->buffers[i].data(), kUdpReceiveBuffer};
            batch->in[i] = {};
            batch->in[i].msg_hdr.msg_iov = &batch->in_iov[i];
            batch->in[i].msg_hdr.msg_iovlen = 1;
            batch->in[i].msg_hdr.msg_name = &batch->from[i];
            batch->in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
        int got = ::recvmmsg(fd, batch->in.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNREFUSED || err == ECONNRESET) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) co_return std::error_code(err, std::system_category());
            auto [wait_ec] = co_await socket->async_wait(udp::socket::wait_read, kTuple);
            if (wait_ec) co_return wait_ec;
            continue;
        }
        std::size_t ready = 0;
        for (int i = 0; i < got; ++i) {
            base::ByteView request(batch->buffers[i].data(), batch->in[i].msg_len);
            Decided decided = decide(*state, request);
            if (auto* real = std::get_if<RealAnswer>(&decided)) {
                if (real_answers_in_flight.fetch_add(1, std::memory_order_relaxed) >=
                    kMaxRealAnswersInFlight) {
                    real_answers_in_flight.fetch_sub(1, std::memory_order_relaxed);
                    decided =
                        std::optional<base::Bytes>(dns::empty_response(request, real->question, kServFail));
                }
            }
            if (auto* answer = std::get_if<std::optional<base::Bytes>>(&decided)) {
                if (!*answer) continue;
                batch->answers[ready] = std::move(**answer);
                batch->out_iov[ready] = {batch->answers[ready].data(), batch->answers[ready].size()};
                batch->out[ready] = {};
                batch->out[ready].msg_hdr.msg_iov = &batch->out_iov[ready];
                batch->out[ready].msg_hdr.msg_iovlen = 1;
                batch->out[ready].msg_hdr.msg_name = &batch->from[i];
                batch->out[ready].msg_hdr.msg_namelen = batch->in[i].msg_hdr.msg_namelen;
                ++ready;
            } else {
                udp::endpoint to;
                std::size_t from_len = std::min<std::size_t>(batch->in[i].msg_hdr.msg_namelen, to.capacity());
                std::memcpy(to.data(), &batch->from[i], from_len);
                to.resize(from_len);
                asio::co_spawn(executor,
                               answer_for_real(socket, to, base::Bytes(request.begin(), request.end()),
                                               std::move(std::get<RealAnswer>(decided)), state),
                               asio::detached);
            }
        }
        for (std::size_t sent = 0; sent < ready;) {
            int n =
                ::sendmmsg(fd, batch->out.data() + sent, static_cast<unsigned>(ready - sent), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            // A refused or failed answer is skipped; the others still go.
            sent += n > 0 ? static_cast<std::size_t>(n) : 1;
        }
        // A full batch means more are waiting: let the tasks that share this strand run in between.
        if (got == static_cast<int>(kBatch)) co_await asio::post(executor, asio::use_awaitable);
    }
}

asio::awaitable<void> udp_supervisor(std::shared_ptr<udp::socket> socket,
                                     std::shared_ptr<const SplitDnsState> state, DnsServerTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::error_code ec;
        bool failed_unexpectedly = false;
        try {
            ec = co_await udp_receive_loop(socket, state);
        } catch (const std::exception&) {
            failed_unexpectedly = true;  // e.g. no memory for a datagram's task: start again at once
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        if (failed_unexpectedly || ec == asio::error::operation_aborted) continue;  // not an I/O failure
        base::diag::line(
            fmt::format("zelp-dns: UDP serve error ({}), restarting in 100 ms", base::os_error_text(ec)));
        asio::steady_timer pause(executor, timings.udp_restart_delay);
        auto [wait_ec] = co_await pause.async_wait(kTuple);
        if (wait_ec) co_return;
    }
}

// Reads exactly `buffer.size()` bytes within `limit`; false on a timeout, an error or an early end.
asio::awaitable<bool> read_within(tcp::socket& socket, asio::steady_timer& timer, asio::mutable_buffer buffer,
                                  std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    auto outcome = co_await (asio::async_read(socket, buffer, kTuple) || timer.async_wait(kTuple));
    if (outcome.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(outcome);
    co_return !ec;
}

// One of the kMaxTcpConnections places, held by a connection task for its life (the count is shared
// with the accept loop, which the tasks may outlive).
class TcpConnectionSlot {
  public:
    explicit TcpConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {
        ++*open_;
    }
    TcpConnectionSlot(TcpConnectionSlot&& other) noexcept : open_(std::move(other.open_)) {}
    TcpConnectionSlot& operator=(TcpConnectionSlot&&) = delete;
    ~TcpConnectionSlot() {
        if (open_) --*open_;
    }

  private:
    std::shared_ptr<std::atomic<std::size_t>> open_;  // connections being served; empty once moved from
};

// Questions one after another on one connection, each a 2-byte length and the message, until the
// client closes, stays silent past the read limit, or sends something unanswerable. `slot` is only
// held: the place is given back when the task ends.
asio::awaitable<void> serve_tcp_connection(tcp::socket socket, std::shared_ptr<const SplitDnsState> state,
                                           DnsServerTimings timings,
                                           [[maybe_unused]] TcpConnectionSlot slot) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::array<std::uint8_t, 2> prefix;
        bool got = co_await read_within(socket, timer, asio::buffer(prefix), timings.tcp_read_timeout);
        if (!got) co_return;
        std::size_t length = std::size_t{prefix[0]} << 8 | prefix[1];
        if (length == 0 || length > kTcpMaxMessage) co_return;
        base::Bytes request(length);
        got = co_await read_within(socket, timer, asio::buffer(request), timings.tcp_read_timeout);
        if (!got) co_return;
        auto response = co_await answer_query(*state, request);
        if (!response || response->size() > 0xFFFF) co_return;
        std::array<std::uint8_t, 2> out_prefix = {static_cast<std::uint8_t>(response->size() >> 8),
                                                  static_cast<std::uint8_t>(response->size())};
        std::array<asio::const_buffer, 2> out = {asio::buffer(out_prefix), asio::buffer(*response)};
        auto [ec, n] = co_await asio::async_write(socket, out, kTuple);
        if (ec) co_return;
    }
}

// Anyone who can connect can cause this line, so it is held to one per window.
void report_accept_shortage(base::LineLimiter& limiter, const std::error_code& ec) {
    auto verdict = limiter.admit();
    if (!verdict.print) return;
    std::string line = fmt::format("zelp-dns: TCP accept failed ({}); pausing", base::os_error_text(ec));
    if (verdict.suppressed > 0) line += fmt::format(" ({} similar lines suppressed)", verdict.suppressed);
    base::diag::line(line);
}

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                      std::shared_ptr<const SplitDnsState> state, DnsServerTimings timings) {
    auto executor = co_await asio::this_coro::executor;
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    base::LineLimiter shortage_lines(1, std::chrono::seconds(10));
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(kTuple);
        if (ec && base::is_resource_shortage(ec)) {
            // Out of descriptors or memory: it passes when connections close, so wait and accept again.
            report_accept_shortage(shortage_lines, ec);
            asio::steady_timer pause(executor, timings.tcp_accept_pause);
            auto [wait_ec] = co_await pause.async_wait(kTuple);
            if (wait_ec) co_return;  // cancelled
            continue;
        }
        if (ec) co_return;  // the TCP side stops here; UDP goes on
        // Only this loop adds to the count, so it cannot pass the cap between the test and the add.
        if (open->load() >= kMaxTcpConnections) continue;  // the socket closes here
        auto strand = asio::make_strand(acceptor->get_executor());
        asio::co_spawn(strand,
                       serve_tcp_connection(std::move(socket), state, timings, TcpConnectionSlot(open)),
                       asio::detached);
    }
}

}  // namespace

asio::awaitable<std::optional<base::Bytes>> answer_query(const SplitDnsState& state, base::ByteView request) {
    Decided decided = decide(state, request);
    if (auto* ready = std::get_if<std::optional<base::Bytes>>(&decided)) co_return std::move(*ready);
    const auto& real = std::get<RealAnswer>(decided);
    base::Bytes response = co_await real_answer(state, request, real.question, real.pin);
    co_return response;
}

asio::awaitable<void> serve(udp::socket udp, std::optional<tcp::acceptor> tcp,
                            std::shared_ptr<const SplitDnsState> state, DnsServerTimings timings) {
    auto udp_socket = std::make_shared<udp::socket>(std::move(udp));
    if (tcp) {
        auto acceptor = std::make_shared<tcp::acceptor>(std::move(*tcp));
        // An accept error ends the TCP side only: the pair goes on until UDP ends, which is never
        // before cancellation.
        co_await (udp_supervisor(udp_socket, state, timings) && tcp_accept_loop(acceptor, state, timings));
    } else {
        co_await udp_supervisor(udp_socket, state, timings);
    }
}

std::shared_ptr<const SplitDnsState> SplitDnsState::without_server(
    std::shared_ptr<const routing::RuleSet> rules) {
    auto state = std::make_shared<SplitDnsState>();
    state->resolver = std::make_shared<dns::DirectResolver>(std::nullopt);  // built, never asked here
    state->rules = std::move(rules);
    state->pool = std::make_shared<FakeIpPool>();
    return state;
}

}  // namespace zelp::split_dns
