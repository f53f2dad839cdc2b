#pragma once
// The far ends of a relay in tests, on loopback: reading a socket to its end, an origin that echoes
// what it read, a DNS server with fixed answers, and waiting for a detached relay's result.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/bytes.hpp"
#include "base/conn_error.hpp"
#include "base/ip_addr.hpp"
#include "dns/dns_message.hpp"

namespace testing_support {

// Everything `s` receives up to the end of stream (or an error).
inline asio::awaitable<std::string> read_all(asio::ip::tcp::socket& s) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        out.append(buf, n);
        if (ec) co_return out;
    }
}

// An origin that reads everything up to the client's end of stream, then answers "OK:" and what it
// read, and closes.
inline asio::awaitable<void> echo_origin(asio::ip::tcp::acceptor& acceptor) {
    asio::ip::tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    std::string got = co_await read_all(s);
    std::string answer = "OK:" + got;
    co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
}

// Answers every A question with `addresses`.
inline asio::awaitable<void> dns_responder(asio::ip::udp::socket& socket,
                                           std::vector<zelp::base::IpAddr> addresses) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    std::array<std::uint8_t, 1500> buf;
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, tuple);
        if (ec) co_return;
        zelp::base::ByteView request(buf.data(), n);
        auto q = zelp::dns::parse_question(request);
        if (!q) continue;
        zelp::base::Bytes response = zelp::dns::answer_response(request, *q, addresses, 30);
        co_await socket.async_send_to(asio::buffer(response), from, tuple);
    }
}

// What a detached relay ends with, once it has ended.
using RelayResult = std::optional<tl::expected<void, zelp::base::ConnError>>;

// Until a detached relay on `ex` has recorded its result (at most 5 s): its last steps wait for socket
// completions, which a loaded machine may deliver after any fixed number of turns.
inline asio::awaitable<void> wait_for_result(asio::any_io_executor ex, const RelayResult& result) {
    asio::steady_timer timer(ex);
    for (int i = 0; i < 5000 && !result; ++i) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace testing_support
