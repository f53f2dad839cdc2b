#pragma once
// The ingress loop: the one task that sees every packet applications send into the TUN device. It
// sorts them (TCP segments to per-connection tasks, UDP datagrams to the flow dispatcher, everything
// else dropped). The connection tasks write their packets to the device's outbound queue themselves.
// It owns the managed routes: when the device goes and the loop ends, they are removed.
//
// The queues are parameters, so the loop runs the same over the device's queues and over in-memory ones.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "platform/route_tools.hpp"
#include "platform/tun_device.hpp"
#include "platform/tun_packet.hpp"
#include "tun/stack/four_tuple.hpp"
#include "tun/stack/tcp_connection_start.hpp"

namespace zelp::tun {

inline constexpr std::size_t kInboundBatch = 256;  // inbound packets per wake-up: one awaited, 255 taken
inline constexpr std::size_t kNewTcpConnectionQueueCapacity = 1024;
inline constexpr std::size_t kUdpIngressQueueCapacity = 2048;

// The entry of the UDP ingress queue. The payload points into `packet`, which it keeps alive.
struct UdpIngressDatagram {
    UdpIngressDatagram() = default;
    UdpIngressDatagram(platform::TunPacket pkt, base::ByteView data, Ipv4Endpoint dst, Ipv4Endpoint src)
        : packet(std::move(pkt)), payload(data), destination(dst), source(src) {}

    platform::TunPacket packet;  // the packet the payload lies in
    base::ByteView payload;      // exactly the UDP length minus 8 bytes
    Ipv4Endpoint destination;    // where the application sent it
    Ipv4Endpoint source;         // the application's address and port
};

using UdpIngressChannel = base::Channel<void(std::error_code, UdpIngressDatagram)>;

// Starts the task of one new connection. Called on the loop's executor; must not wait.
using TcpConnectionStarter = std::function<void(TcpConnectionStart)>;

struct IngressLoopParams {
    platform::TunInbound inbound;    // packets from the applications
    platform::TunOutbound outbound;  // packets to the applications, handed to each task
    std::shared_ptr<NewTcpConnectionChannel> new_connections;  // sending side, to the TCP accept loop
    std::shared_ptr<UdpIngressChannel> udp_ingress;            // sending side, to the UDP flow dispatcher
    std::uint16_t mtu = 0;                                     // the device's MTU, for the local MSS
    std::optional<platform::RouteGuard> routes;  // the managed routes, removed when the loop ends
    TcpConnectionStarter start_connection;       // the TCP endpoint's task, per connection
    std::function<std::uint64_t()> unix_micros;  // the wall clock for initial sequence numbers
    std::shared_ptr<void> keep_alive;            // whatever must live as long as the loop (the device)
};

// The wall clock in microseconds since 1970-01-01.
std::uint64_t system_unix_micros();

// Runs until the inbound queue closes, then prints "tun: ingress loop terminated: {}", removes the
// managed routes (on the blocking pool) and releases its connections and queues.
asio::awaitable<void> run_ingress_loop(IngressLoopParams params);

}  // namespace zelp::tun
