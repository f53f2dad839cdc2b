#pragma once
// The TUN device of TUN mode: a virtual network adapter whose packets the client reads and writes.
// Two dedicated threads move whole IP packets between the device and two bounded in-process queues:
// the reader ("zelp-wintun-rx") offers each packet to the inbound queue and drops it when the queue is
// full, so a slow packet loop costs packets, never a stalled device; the writer ("zelp-wintun-tx")
// takes one packet when it wakes and up to 255 more without waiting, to keep wake-ups few under load.
//
// This is the Linux device (/dev/net/tun, IFF_TUN | IFF_NO_PI). The Windows variant drives a Wintun
// adapter with the same queues and threads; what it passes to Wintun is in platform/windows/.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tl/expected.hpp>

#include "base/channel.hpp"
#include "platform/tun_error.hpp"
#include "platform/tun_packet.hpp"

namespace zelp::platform {

// A queue of whole packets, bounded in packets by its capacity and in bytes by its users: a packet may
// be a run of segments of up to 64 KiB, so a bound in packets alone would let thousands of them hold
// gigabytes.
class TunPacketChannel : public base::Channel<void(std::error_code, TunPacket)> {
  public:
    using base::Channel<void(std::error_code, TunPacket)>::basic_concurrent_channel;

    // Queues the packet when it fits both bounds now; false when either is full or the queue closed.
    bool try_send_within(TunPacket packet, std::size_t byte_limit);
    // A packet left the queue: its bytes no longer count. Every receiver calls it for every packet.
    void taken(const TunPacket& packet) { taken_bytes(packet.size()); }
    void taken_bytes(std::size_t n) { queued_bytes_.fetch_sub(n, std::memory_order_relaxed); }
    // For a sender that waits for room in packets: its packet counts from now on.
    void count_in(std::size_t n) { queued_bytes_.fetch_add(n, std::memory_order_relaxed); }
    std::size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::size_t> queued_bytes_ = 0;  // of the packets in the queue
};

// The bytes each device queue may hold.
inline constexpr std::size_t kTunQueueBytes = std::size_t{64} << 20;

// The MTU used when the configuration gives 0.
inline constexpr std::uint16_t kDefaultTunMtu = 1420;

// The receiving side of the inbound queue. One consumer (the packet loop); copies share the queue.
class TunInbound {
  public:
    explicit TunInbound(std::shared_ptr<TunPacketChannel> queue) : queue_(std::move(queue)) {}

    // The next packet; Closed once the reader has ended.
    asio::awaitable<tl::expected<TunPacket, TunError>> receive();
    // A packet already waiting, without waiting for one.
    std::optional<TunPacket> try_receive();
    // For callers that wait on the queue together with something else; they hand every packet they
    // take to TunPacketChannel::taken.
    TunPacketChannel& channel() { return *queue_; }

  private:
    std::shared_ptr<TunPacketChannel> queue_;
};

// The sending side of the outbound queue, shared by every task that writes packets; copy freely.
class TunOutbound {
  public:
    explicit TunOutbound(std::shared_ptr<TunPacketChannel> queue) : queue_(std::move(queue)) {}

    // Queues one packet, waiting while the queue is full; Closed once the writer has ended.
    asio::awaitable<tl::expected<void, TunError>> send(TunPacket packet);
    // Queues one packet when there is room now (in packets and in bytes); false when full or closed.
    bool try_send(const TunPacket& packet) { return queue_->try_send_within(packet, kTunQueueBytes); }

  private:
    std::shared_ptr<TunPacketChannel> queue_;
};

class TunDevice {
  public:
    static constexpr std::size_t kInboundQueueCapacity = 32768;
    static constexpr std::size_t kOutboundQueueCapacity = 32768;
    static constexpr std::size_t kKernelQueueLength = 10000;  // the device's txqueuelen
    static constexpr std::size_t kWriterBatch = 256;          // packets per writer wake-up

    // Opens the TUN device `name`, creating it when there is none, sets its MTU (kDefaultTunMtu for 0),
    // brings it up and starts the two packet threads. An existing TUN device of that name (left by an
    // earlier run or made by another program) is reused and stays when this one goes; a device made
    // here goes with it. Blocking, but short: no child process runs.
    static tl::expected<std::unique_ptr<TunDevice>, TunOpenError> open(std::string_view name,
                                                                       std::uint16_t mtu);

    // Stops both threads and closes the device; waiting senders and the receiver see Closed. In the
    // client the device lives until the process ends.
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    const std::string& name() const { return name_; }
    unsigned index() const { return index_; }
    std::uint16_t mtu() const { return mtu_; }

    TunInbound inbound() const { return TunInbound(inbound_); }
    TunOutbound outbound() const { return TunOutbound(outbound_); }

    // Packets the reader took from the device, and those of them dropped for a full inbound queue.
    std::uint64_t packets_read() const { return packets_read_.load(std::memory_order_relaxed); }
    std::uint64_t packets_dropped() const { return packets_dropped_.load(std::memory_order_relaxed); }

  private:
    TunDevice() = default;
    tl::expected<void, TunOpenError> start_threads();
    void read_loop();

    std::string name_;    // as the kernel reports it
    unsigned index_ = 0;  // interface index
    std::uint16_t mtu_ = 0;
    int fd_ = -1;                                 // the attached TUN queue, non-blocking
    int stop_fd_ = -1;                            // eventfd that ends the reader's wait
    std::atomic<bool> stopping_ = false;          // set once the device is going
    std::shared_ptr<TunPacketChannel> inbound_;   // reader to packet loop
    std::shared_ptr<TunPacketChannel> outbound_;  // tasks to writer
    std::atomic<std::uint64_t> packets_read_ = 0;
    std::atomic<std::uint64_t> packets_dropped_ = 0;
    std::thread reader_;  // "zelp-wintun-rx"
    std::thread writer_;  // "zelp-wintun-tx"
};

}  // namespace zelp::platform
