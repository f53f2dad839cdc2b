#pragma once
// What the ingress loop hands over when an application opens a TCP connection: the channels between
// the loop, the connection's task and its handler, and the connection's parameters. The TCP endpoint
// (the task that speaks TCP to the application) and the handler (which relays the byte stream) are
// built on these.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>

#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "platform/tun_device.hpp"
#include "platform/tun_packet.hpp"
#include "tun/stack/four_tuple.hpp"
#include "tun/stack/tcp_segment.hpp"
#include "tun/stack/tun_tcp_stream.hpp"

namespace zelp::tun {

// The queues between the loop and the connection tasks never refuse for size: the ring buffer grows.
inline constexpr std::size_t kUnboundedChannel = std::numeric_limits<std::size_t>::max();

// One segment for a connection task. The payload points into `packet`, which it keeps alive, so the
// loop hands segments on without copying their data.
struct SegmentDelivery {
    SegmentDelivery() = default;
    SegmentDelivery(TcpSegment seg, platform::TunPacket pkt) : segment(seg), packet(std::move(pkt)) {}

    TcpSegment segment;          // fields and data
    platform::TunPacket packet;  // the packet the data lies in
};

// One connection's segments, bounded in bytes: an application that sends past the window it was
// offered (or a task that falls behind) must not make the loop queue without end.
class SegmentChannel : public base::Channel<void(std::error_code, SegmentDelivery)> {
  public:
    using base::Channel<void(std::error_code, SegmentDelivery)>::basic_concurrent_channel;
    std::atomic<std::size_t> queued_bytes = 0;  // of the packets the deliveries hold
};

// Twice the most data a connection is ever offered a window for: an honest application stays far
// below it, whatever the task's pace.
inline constexpr std::size_t kSegmentQueueBytes = 2 * kAppToHandlerBytes;

// The loop's end of a connection's segment channel, held in its connection table. Dropping it closes
// the channel: the task then sees the connection replaced or reset and ends.
class SegmentSender {
  public:
    explicit SegmentSender(std::shared_ptr<SegmentChannel> channel, std::uint64_t serial = 0)
        : channel_(std::move(channel)), serial_(serial) {}
    SegmentSender(SegmentSender&&) noexcept = default;
    SegmentSender& operator=(SegmentSender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
            serial_ = other.serial_;
        }
        return *this;
    }
    ~SegmentSender() { close(); }

    // Offers the segment; false when the task has ended (its side closed the channel). A segment
    // beyond the byte bound is dropped and counts as taken: the application sends it again.
    bool try_deliver(SegmentDelivery delivery) {
        const std::size_t size = delivery.packet.size();
        if (channel_->queued_bytes.load(std::memory_order_relaxed) + size > kSegmentQueueBytes) {
            return channel_->is_open();
        }
        channel_->queued_bytes.fetch_add(size, std::memory_order_relaxed);
        const std::error_code none;
        if (channel_->try_send(none, std::move(delivery))) return true;
        channel_->queued_bytes.fetch_sub(size, std::memory_order_relaxed);
        return false;
    }

    // Which connection this is: a task's end is matched to its own entry, not a newer one on the same
    // 4-tuple (an address could be reused; a serial is not).
    std::uint64_t serial() const { return serial_; }

  private:
    void close() {
        if (channel_) channel_->close();
    }

    std::shared_ptr<SegmentChannel> channel_;  // shared with the task's receiving side
    std::uint64_t serial_ = 0;                 // the loop's count of connections when this one came
};

// The task's end of its segment channel. Dropping it closes the channel, so the loop's next delivery
// fails and the loop forgets the connection.
class SegmentReceiver {
  public:
    explicit SegmentReceiver(std::shared_ptr<SegmentChannel> channel) : channel_(std::move(channel)) {}
    SegmentReceiver(SegmentReceiver&&) noexcept = default;
    SegmentReceiver& operator=(SegmentReceiver&&) noexcept = default;
    ~SegmentReceiver() {
        if (channel_) channel_->close();
    }

    SegmentChannel& channel() { return *channel_; }

  private:
    std::shared_ptr<SegmentChannel> channel_;  // shared with the loop's sending side
};

// DataChannel, its protocol and TunTcpStream, the handler's end: tun/tun_tcp_stream.hpp.

// The entry of the new-TCP-connection queue, read by the TCP accept loop.
struct NewTcpConnection {
    NewTcpConnection() = default;
    NewTcpConnection(TunTcpStream s, Ipv4Endpoint dst, Ipv4Endpoint src)
        : stream(std::move(s)), destination(dst), source(src) {}

    TunTcpStream stream;       // the handler's end
    Ipv4Endpoint destination;  // the remote address the application connected to
    Ipv4Endpoint source;       // the application's address
};

using NewTcpConnectionChannel = base::Channel<void(std::error_code, NewTcpConnection)>;

// Everything a connection task starts with.
struct TcpConnectionStart {
    platform::TunOutbound egress;                 // where the task's packets go (the device's outbound queue)
    SegmentReceiver segments;                     // the application's segments, from the loop
    std::shared_ptr<DataChannel> app_to_handler;  // sending side: data for the handler
    std::shared_ptr<DataChannel> handler_to_app;  // receiving side: the handler's writes
    std::uint32_t isn = 0;                        // our initial sequence number
    std::uint32_t first_ack = 0;                  // the application's SYN seq + 1
    FourTuple tuple;                              // application (source) and remote (destination)
    std::uint16_t mss = 0;                        // effective MSS
    std::uint8_t peer_window_shift = 0;           // the application's window-scale shift, 0 to 8
    std::uint16_t local_mss = 0;                  // what we can take (MTU - 40), announced in the SYN-ACK
    bool segmentation_offload = false;            // the egress device cuts long TCP packets itself
    std::function<void()> on_finished;            // called once when the task ends (the loop's table entry)
};

}  // namespace zelp::tun
