#include "dns/direct_resolver.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "base/endpoint.hpp"
#include "base/os_error.hpp"
#include "base/secure_random.hpp"
#include "dns/dns_message.hpp"

namespace zelp::dns {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kResponseBuffer = 1500;

using Addresses = std::vector<base::IpAddr>;
using Attempt = tl::expected<Addresses, DnsError>;

DnsError io_error(const std::error_code& ec) { return DnsError(DnsError::Kind::Io, base::os_error_text(ec)); }

// One server, one query, one new socket. Only a datagram from the server's own address and port is
// taken; anything else is dropped and the wait goes on until the deadline.
asio::awaitable<Attempt> ask_server(const base::SocketAddr& server, const std::string& name, std::uint16_t qtype,
                                    std::chrono::milliseconds timeout) {
    // A fresh ID for every attempt, from the system's cryptographic generator: an ID taken from the
    // clock could be predicted by anyone on the path and used to forge replies.
    std::uint16_t id = base::secure_random_u16();
    auto query = encode_query(id, name, qtype);
    if (!query) co_return tl::unexpected(query.error());

    auto executor = co_await asio::this_coro::executor;
    // The socket takes the server's family: an IPv4 socket cannot reach an IPv6 server, and the
    // lookup would fall through to the built-in servers past the configured one.
    const udp::endpoint to = base::to_endpoint<udp>(server);
    udp::socket socket(executor);
    std::error_code ec;
    socket.open(to.protocol(), ec);
    if (!ec) socket.bind(udp::endpoint(to.protocol(), 0), ec);
    if (ec) co_return tl::unexpected(io_error(ec));

    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(*query), to, kTuple);
    if (send_ec) co_return tl::unexpected(io_error(send_ec));

    asio::steady_timer timer(executor);
    timer.expires_after(timeout);
    std::array<std::uint8_t, kResponseBuffer> buf;
    for (;;) {
        udp::endpoint from;
        auto outcome = co_await (socket.async_receive_from(asio::buffer(buf), from, kTuple) || timer.async_wait(kTuple));
        if (outcome.index() == 1) co_return tl::unexpected(DnsError(DnsError::Kind::TimedOut));
        auto [recv_ec, n] = std::get<0>(outcome);
        if (recv_ec) co_return tl::unexpected(io_error(recv_ec));
        if (from != to) continue;
        auto addresses = parse_answer_addresses(base::ByteView(buf.data(), n), id, qtype);
        if (!addresses) co_return tl::unexpected(addresses.error());
        if (addresses->empty()) co_return tl::unexpected(DnsError(DnsError::Kind::NotFound));
        co_return std::move(*addresses);
    }
}

}  // namespace

std::vector<base::SocketAddr> builtin_dns_servers() {
    auto at = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return base::SocketAddr(base::IpAddr::v4({a, b, c, d}), 53);
    };
    return {at(9, 9, 9, 9), at(77, 88, 8, 8), at(8, 8, 8, 8), at(1, 1, 1, 1)};
}

DirectResolver::DirectResolver(const std::optional<std::string>& upstream_direct)
    : attempt_timeout_(kAttemptTimeout) {
    std::vector<base::SocketAddr> builtin = builtin_dns_servers();
    std::optional<base::SocketAddr> configured;
    if (upstream_direct) configured = base::parse_socket_addr(*upstream_direct);
    servers_.push_back(configured ? *configured : builtin.front());
    for (std::size_t i = 1; i < builtin.size(); ++i) {
        if (std::find(servers_.begin(), servers_.end(), builtin[i]) == servers_.end()) servers_.push_back(builtin[i]);
    }
}

DirectResolver DirectResolver::with_servers(std::vector<base::SocketAddr> servers,
                                            std::chrono::milliseconds attempt_timeout) {
    return DirectResolver(std::move(servers), attempt_timeout);
}

asio::awaitable<tl::expected<std::vector<base::IpAddr>, DnsError>> DirectResolver::resolve(std::string name,
                                                                                          std::uint16_t qtype) const {
    std::optional<DnsError> last;
    for (const base::SocketAddr& server : servers_) {
        Attempt result = co_await ask_server(server, name, qtype, attempt_timeout_);
        if (result) co_return std::move(*result);
        last = std::move(result.error());
    }
    co_return tl::unexpected(last.value_or(DnsError(DnsError::Kind::NoServers)));
}

}  // namespace zelp::dns
