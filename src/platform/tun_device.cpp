#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/os_error.hpp"

namespace zelp::platform {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kClonePath = "/dev/net/tun";

// The queues' own executor. It only counts their pending operations and is never run: every waiter
// resumes on its own executor. Never destroyed, so a queue may outlive any device.
asio::any_io_executor queue_executor() {
    static auto* context = new asio::io_context();
    return context->get_executor();
}

// The kernel's rule for interface names.
bool valid_interface_name(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == ':' || c == '\0' || std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool permission_error(int err) {
    return err == EPERM || err == EACCES;
}

TunOpenError no_permission(std::string_view name, int err) {
    return TunOpenError(TunOpenError::Kind::NoPermission,
                        fmt::format("no permission to open TUN device `{}` through {} (root or CAP_NET_ADMIN "
                                    "needed): {}",
                                    name, kClonePath, base::os_error_text(err)));
}

TunOpenError setup_error(std::string_view name, int err, std::string_view what) {
    if (permission_error(err)) return no_permission(name, err);
    return TunOpenError(TunOpenError::Kind::Setup, fmt::format("{}: {}", what, base::os_error_text(err)));
}

// The clone device: missing (no TUN driver, or a container without it) or forbidden.
tl::expected<int, TunOpenError> open_clone_device(std::string_view name) {
    int fd = ::open(kClonePath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == ENOENT || err == ENODEV || err == ENXIO || err == ENOTDIR) {
        return tl::unexpected(TunOpenError(TunOpenError::Kind::NoTunSupport,
                                           fmt::format("{} is not available (no TUN support here): {}",
                                                       kClonePath, base::os_error_text(err))));
    }
    return tl::unexpected(setup_error(name, err, fmt::format("open {}", kClonePath)));
}

// Attaches `fd` to the TUN device `name`, creating it when no link has that name. The kernel's name
// for the device is written back into `ifr`.
tl::expected<void, TunOpenError> attach(int fd, std::string_view name, ifreq& ifr) {
    ifr = {};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    // Every packet comes and goes behind a virtio-net header: one packet may then carry a TCP payload
    // of many segments, both ways. Writes leave the cutting to the kernel; reads take what the
    // applications' TCP sends before it is cut (with the checksum left unfinished, which nothing
    // here reads). Without the offload the kernel simply hands over single segments.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(fd, TUNSETIFF, &ifr) == 0) {
        // A reused device keeps the header size an earlier owner set: ours is the 10-byte header.
        int header_size = 10;
        if (::ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0) {
            return tl::unexpected(setup_error(name, errno, "set the packet header size"));
        }
        (void)::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
        return {};
    }
    int err = errno;
    switch (err) {
        case EINVAL:
            // What the driver says when the name belongs to a link of another kind (veth, TAP, ...).
            if (::if_nametoindex(std::string(name).c_str()) != 0) {
                return tl::unexpected(TunOpenError(
                    TunOpenError::Kind::NameTaken,
                    fmt::format("`{}` is taken by a network link that is not a TUN device", name)));
            }
            break;
        case EBUSY:
            return tl::unexpected(TunOpenError(TunOpenError::Kind::Busy,
                                               fmt::format("TUN device `{}` is in use by another process: {}",
                                                           name, base::os_error_text(err))));
        case ENOTTY:
        case EBADFD:
            return tl::unexpected(TunOpenError(
                TunOpenError::Kind::NoTunSupport,
                fmt::format("{} is not the TUN driver: {}", kClonePath, base::os_error_text(err))));
        default:
            break;
    }
    return tl::unexpected(setup_error(name, err, fmt::format("attach TUN device `{}`", name)));
}

// MTU and link state through the interface ioctls on a throwaway socket.
tl::expected<void, TunOpenError> configure_link(const char* name, std::uint16_t mtu) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return tl::unexpected(setup_error(name, errno, "socket for interface settings"));
    auto fail = [&](std::string what) {
        int err = errno;
        ::close(s);
        return tl::unexpected(setup_error(name, err, what));
    };
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) return fail(fmt::format("set MTU {} on `{}`", mtu, name));
    // The kernel holds packets for the reader in a ring of this many; the default 500 overflows under
    // an application's burst, and the TCP endpoint keeps no data past a gap, so each drop would cost
    // the application a retransmission timeout.
    ifr.ifr_qlen = static_cast<int>(TunDevice::kKernelQueueLength);
    if (::ioctl(s, SIOCSIFTXQLEN, &ifr) != 0) return fail(fmt::format("set the queue length of `{}`", name));
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return fail(fmt::format("read the flags of `{}`", name));
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return fail(fmt::format("bring `{}` up", name));
    ::close(s);
    return {};
}

void name_this_thread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

// struct virtio_net_hdr of <linux/virtio_net.h> (a header C++ cannot include), in host byte order as
// the TUN driver reads and writes it.
struct virtio_net_hdr {
    std::uint8_t flags;
    std::uint8_t gso_type;
    std::uint16_t hdr_len;
    std::uint16_t gso_size;
    std::uint16_t csum_start;
    std::uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;

// The header in front of a packet: nothing asked of the kernel, or (for a TCP packet with a segment
// size) "cut this payload into segments of that size and checksum each".
virtio_net_hdr vnet_header_for(const TunPacket& packet) {
    virtio_net_hdr h{};
    if (packet.segment_size() == 0 || packet.size() < 40) return h;
    const std::uint8_t* p = packet.data();
    const std::uint16_t ip_header = static_cast<std::uint16_t>((p[0] & 0x0F) * 4);
    if (packet.size() < ip_header + 20u) return h;
    const std::uint16_t tcp_header = static_cast<std::uint16_t>((p[ip_header + 12] >> 4) * 4);
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    h.hdr_len = static_cast<std::uint16_t>(ip_header + tcp_header);
    h.gso_size = packet.segment_size();
    h.csum_start = ip_header;
    h.csum_offset = 16;  // the TCP checksum field
    return h;
}

// A failed write drops the packet: the device takes whole packets or nothing, and the sender of a
// lost packet (TCP, or an application over UDP) copes with loss anyway.
void write_packet(int fd, const TunPacket& packet) {
    virtio_net_hdr header = vnet_header_for(packet);
    iovec parts[2] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    while (::writev(fd, parts, 2) < 0 && errno == EINTR) {
    }
}

// Runs on the writer thread's own context until the queue is closed.
asio::awaitable<void> write_loop(int fd, std::shared_ptr<TunPacketChannel> queue) {
    auto write_one = [fd, &queue](std::error_code ec, TunPacket packet) {
        if (ec) return;
        queue->taken(packet);
        write_packet(fd, packet);
    };
    for (;;) {
        auto [ec, packet] = co_await queue->async_receive(kTuple);
        if (ec) break;
        queue->taken(packet);
        write_packet(fd, packet);
        for (std::size_t taken = 1; taken < TunDevice::kWriterBatch; ++taken) {
            if (!queue->try_receive(write_one)) break;
        }
    }
    // Senders waiting for room are only woken by a cancel.
    queue->close();
    queue->cancel();
}

}  // namespace

bool TunPacketChannel::try_send_within(TunPacket packet, std::size_t byte_limit) {
    const std::size_t size = packet.size();
    // Counted before it is sent, so a receiver never takes off more than was added.
    if (queued_bytes_.fetch_add(size, std::memory_order_relaxed) + size > byte_limit) {
        queued_bytes_.fetch_sub(size, std::memory_order_relaxed);
        return false;
    }
    const std::error_code none;
    if (try_send(none, std::move(packet))) return true;
    queued_bytes_.fetch_sub(size, std::memory_order_relaxed);
    return false;
}

asio::awaitable<tl::expected<TunPacket, TunError>> TunInbound::receive() {
    auto [ec, packet] = co_await queue_->async_receive(kTuple);
    if (ec) co_return tl::unexpected(TunError::closed());
    queue_->taken(packet);
    co_return std::move(packet);
}

std::optional<TunPacket> TunInbound::try_receive() {
    std::optional<TunPacket> out;
    queue_->try_receive([&out](std::error_code ec, TunPacket packet) {
        if (!ec) out.emplace(std::move(packet));
    });
    if (out) queue_->taken(*out);
    return out;
}

asio::awaitable<tl::expected<void, TunError>> TunOutbound::send(TunPacket packet) {
    if (queue_->try_send_within(packet, kTunQueueBytes)) co_return tl::expected<void, TunError>{};
    // Over the byte bound with room in packets: the writer frees bytes without a wake-up for us, so look
    // again shortly. Only a queue holding 64 MiB of runs ever gets here.
    std::optional<asio::steady_timer> pause;
    while (queue_->is_open() && queue_->queued_bytes() + packet.size() > kTunQueueBytes) {
        if (!pause) {
            auto executor = co_await asio::this_coro::executor;
            pause.emplace(executor);
        }
        pause->expires_after(std::chrono::milliseconds(1));
        co_await pause->async_wait(kTuple);
        if (queue_->try_send_within(packet, kTunQueueBytes)) co_return tl::expected<void, TunError>{};
    }
    // Full in packets (or closed): wait for room; a closed queue fails at once, a cancelled wait means
    // the writer ended.
    const std::size_t size = packet.size();
    queue_->count_in(size);
    const std::error_code none;
    auto [ec] = co_await queue_->async_send(none, std::move(packet), kTuple);
    if (ec) {
        queue_->taken_bytes(size);
        co_return tl::unexpected(TunError::closed());
    }
    co_return tl::expected<void, TunError>{};
}

tl::expected<std::unique_ptr<TunDevice>, TunOpenError> TunDevice::open(std::string_view name,
                                                                       std::uint16_t mtu) {
    if (!valid_interface_name(name)) {
        return tl::unexpected(TunOpenError(
            TunOpenError::Kind::InvalidName,
            fmt::format("invalid interface name `{}` (1 to {} characters, no `/`, `:` or white space)", name,
                        IFNAMSIZ - 1)));
    }
    std::unique_ptr<TunDevice> device(new TunDevice());
    device->mtu_ = mtu == 0 ? kDefaultTunMtu : mtu;

    auto fd = open_clone_device(name);
    if (!fd) return tl::unexpected(fd.error());
    device->fd_ = *fd;  // from here on the destructor releases whatever was set up
    ifreq ifr{};
    if (auto st = attach(device->fd_, name, ifr); !st) return tl::unexpected(st.error());
    device->name_ = ifr.ifr_name;
    if (auto st = configure_link(device->name_.c_str(), device->mtu_); !st) return tl::unexpected(st.error());
    device->index_ = ::if_nametoindex(device->name_.c_str());
    if (device->index_ == 0) {
        return tl::unexpected(
            setup_error(name, errno, fmt::format("interface index of `{}`", device->name_)));
    }
    if (auto st = device->start_threads(); !st) return tl::unexpected(st.error());
    return device;
}

tl::expected<void, TunOpenError> TunDevice::start_threads() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return tl::unexpected(setup_error(name_, errno, "eventfd for the packet reader"));
    inbound_ = std::make_shared<TunPacketChannel>(queue_executor(), kInboundQueueCapacity);
    outbound_ = std::make_shared<TunPacketChannel>(queue_executor(), kOutboundQueueCapacity);
    try {
        reader_ = std::thread([this] {
            name_this_thread("zelp-wintun-rx");
            read_loop();
        });
        writer_ = std::thread([fd = fd_, queue = outbound_] {
            name_this_thread("zelp-wintun-tx");
            asio::io_context io;  // senders post wake-ups to it from other threads
            asio::co_spawn(io, write_loop(fd, queue), asio::detached);
            io.run();
        });
    } catch (const std::system_error& e) {
        return tl::unexpected(
            TunOpenError(TunOpenError::Kind::Setup,
                         fmt::format("start packet thread: {}", base::os_error_text(e.code()))));
    }
    return {};
}

void TunDevice::read_loop() {
    // One buffer for the thread; each packet is then copied into a buffer of its own size.
    constexpr std::size_t kHeader = sizeof(virtio_net_hdr);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHeader + TunPacket::kMaxSize);
    pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (!stopping_.load(std::memory_order_acquire)) {
        ssize_t n = ::read(fd_, buffer.get(), kHeader + TunPacket::kMaxSize);
        if (n > 0) {
            // A single packet, or a TCP packet carrying a run of segments; no other kind is switched on.
            virtio_net_hdr header{};
            if (static_cast<std::size_t>(n) < kHeader) continue;
            std::memcpy(&header, buffer.get(), kHeader);
            if (header.gso_type != VIRTIO_NET_HDR_GSO_NONE && header.gso_type != VIRTIO_NET_HDR_GSO_TCPV4)
                continue;
            packets_read_.fetch_add(1, std::memory_order_relaxed);
            auto packet = TunPacket::copy_of(
                base::ByteView(buffer.get() + kHeader, static_cast<std::size_t>(n) - kHeader));
            // Offer, never wait: a full queue drops the packet.
            if (!inbound_->try_send_within(std::move(*packet), kTunQueueBytes)) {
                packets_dropped_.fetch_add(1, std::memory_order_relaxed);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // Nothing waiting: sleep until a packet comes or the device goes.
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
            if (waits[1].revents != 0) break;
            continue;
        }
        break;  // the device is gone (deleted, or the driver failed)
    }
    inbound_->close();
}

TunDevice::~TunDevice() {
    stopping_.store(true, std::memory_order_release);
    if (stop_fd_ >= 0) {
        std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
    }
    if (outbound_) {
        outbound_->close();
        outbound_->cancel();
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    if (inbound_) inbound_->close();
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelp::platform
