#pragma once
// The split-DNS server: every question is routed by its name; proxied names get a fake address,
// blocked names NXDOMAIN, direct names a real answer (or a fake one with fake_direct); SERVFAIL when the
// pool has no address it may hand out. UDP and TCP.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "split_dns/split_dns_state.hpp"

namespace zelp::split_dns {

// A questions under this name are Discord voice media: always answered with a fake address and a short
// TTL (blocked names still get NXDOMAIN), so the media servers are reached by name through the client.
inline constexpr std::string_view kVoiceMediaDomain = "discord.media";
inline constexpr std::uint32_t kVoiceMediaTtl = 15;

struct DnsServerTimings {
    std::chrono::milliseconds tcp_read_timeout{5000};  // each length prefix, then each message
    std::chrono::milliseconds udp_restart_delay{100};  // after a receive error
    // After an accept failed for want of descriptors or memory, before the next accept: the pending
    // connection stays queued, so accepting again at once would only spin on the same error.
    std::chrono::milliseconds tcp_accept_pause{100};
};

inline constexpr std::size_t kUdpReceiveBuffer = 1500;
inline constexpr std::size_t kTcpMaxMessage = 8192;
// TCP connections served at once; a connection beyond them is closed as soon as it is accepted, so
// idle connections cannot take every descriptor of the process.
inline constexpr std::size_t kMaxTcpConnections = 256;

// The response to one request, or nothing (too short, or a question that does not parse).
asio::awaitable<std::optional<base::Bytes>> answer_query(const SplitDnsState& state, base::ByteView request);

// Serves until the awaiting operation is cancelled. `tcp` is absent when its bind failed. Run it on a
// strand: the tasks answering datagrams share the UDP socket and run on the executor `serve` runs on.
// The TCP side rides out a shortage of descriptors or memory (pausing, with at most one line per 10 s)
// and stops for good on any other accept error.
asio::awaitable<void> serve(asio::ip::udp::socket udp, std::optional<asio::ip::tcp::acceptor> tcp,
                            std::shared_ptr<const SplitDnsState> state, DnsServerTimings timings = {});

}  // namespace zelp::split_dns
