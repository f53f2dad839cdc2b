// The ingress loop on a real TUN device, in the test binary's own network namespace: what an
// application's sockets send into the device comes out of the loop as UDP queue entries and new
// connections, and local discovery traffic comes out nowhere.
//
//   zt0 10.7.0.1/24, routes 198.51.100.0/24 and 224.0.0.0/4 into it

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/command.hpp"
#include "support/run_coroutine.hpp"
#include "tun/loop/ingress_loop.hpp"

namespace zelp::tun {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing_support::require;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kDeviceAddress = 0x0A070001;  // 10.7.0.1
constexpr std::uint32_t kTarget = 0xC6336407;         // 198.51.100.7

void ip(const std::vector<std::string>& argv) {
    std::vector<std::string> full{"ip"};
    full.insert(full.end(), argv.begin(), argv.end());
    auto out = platform::run_command(full);
    if (!out || out->exit_code != 0) {
        throw std::runtime_error(platform::command_text(full) + ": " +
                                 (out ? out->stderr_text : out.error()));
    }
}

sockaddr_in address_of(Ipv4Endpoint end) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(end.port);
    a.sin_addr.s_addr = htonl(end.addr);
    return a;
}

// A socket of the test's application bound to the device's address; the caller closes it.
int app_socket(int type, std::uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = address_of({kDeviceAddress, port});
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(std::string("app socket: ") + std::strerror(errno));
    }
    return fd;
}

void send_to(int fd, Ipv4Endpoint to, const std::string& payload) {
    sockaddr_in a = address_of(to);
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }
}

// The device and the loop over it, with the test holding the UDP and new-connection queues.
class IngressLoopNetns : public testing::Test {
  protected:
    void SetUp() override {
        // No IPv6 on new links, so the system adds nothing of its own to the device's traffic.
        std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
        auto opened = platform::TunDevice::open("zt0", 1420);
        ASSERT_TRUE(opened) << opened.error().display();
        device = std::move(*opened);
        ip({"addr", "add", "10.7.0.1/24", "dev", "zt0"});
        ip({"route", "add", "198.51.100.0/24", "dev", "zt0"});
        ip({"route", "add", "224.0.0.0/4", "dev", "zt0"});
    }

    // Starts the loop on `ex` over the device's queues.
    void start_loop(asio::any_io_executor ex) {
        new_connections = std::make_shared<NewTcpConnectionChannel>(ex, kNewTcpConnectionQueueCapacity);
        udp = std::make_shared<UdpIngressChannel>(ex, kUdpIngressQueueCapacity);
        IngressLoopParams params{
            .inbound = device->inbound(),
            .outbound = device->outbound(),
            .new_connections = new_connections,
            .udp_ingress = udp,
            .mtu = device->mtu(),
            .routes = std::nullopt,
            // Recorded on the test's strand, where the test reads it: the loop starts the task after it
            // has queued the connection, so the test may see the connection first.
            .start_connection =
                [started = started, ex](TcpConnectionStart start) {
                    asio::post(ex, [started, start = std::move(start)]() mutable {
                        started->push_back(std::move(start));
                    });
                },
            .unix_micros = system_unix_micros,
            .keep_alive = {},
        };
        asio::co_spawn(ex, run_ingress_loop(std::move(params)),
                       [ended = ended](std::exception_ptr) { *ended = true; });
    }

    // Drops the device, which ends the loop, and waits for that: nothing may wait on the device's
    // queues once the test's context is gone.
    asio::awaitable<void> stop_loop() {
        device.reset();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (auto deadline = std::chrono::steady_clock::now() + 5s; !*ended;) {
            require(std::chrono::steady_clock::now() < deadline, "the loop ends with the device");
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    asio::io_context io;  // first in, last out: the queues below hold its executor
    std::unique_ptr<platform::TunDevice> device;
    std::shared_ptr<NewTcpConnectionChannel> new_connections;
    std::shared_ptr<UdpIngressChannel> udp;
    std::shared_ptr<std::vector<TcpConnectionStart>> started =
        std::make_shared<std::vector<TcpConnectionStart>>();
    std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

asio::awaitable<UdpIngressDatagram> receive_datagram(std::shared_ptr<UdpIngressChannel> queue) {
    auto receive = queue->async_receive(kTuple);
    auto [ec, datagram] = co_await std::move(receive);
    require(!ec, "the UDP queue is open");
    co_return std::move(datagram);
}

asio::awaitable<NewTcpConnection> receive_connection(std::shared_ptr<NewTcpConnectionChannel> queue) {
    auto receive = queue->async_receive(kTuple);
    auto [ec, entry] = co_await std::move(receive);
    require(!ec, "the new-connection queue is open");
    co_return std::move(entry);
}

// The next entry of `queue`, or a failed requirement after 5 s.
template <class Entry, class Queue>
asio::awaitable<Entry> next_within_deadline(asio::awaitable<Entry> (*receive)(std::shared_ptr<Queue>),
                                            std::shared_ptr<Queue> queue) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    auto received = receive(std::move(queue));
    auto expired = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(received) || std::move(expired));
    require(outcome.index() == 0, "an entry before the deadline");
    co_return std::get<0>(std::move(outcome));
}

TEST_F(IngressLoopNetns, UdpDatagramsReachTheQueueAndLocalDiscoveryNever) {
    testing_support::run(io, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        start_loop(ex);
        int app = app_socket(SOCK_DGRAM, 40001);
        const unsigned mcast_if = htonl(kDeviceAddress);
        ::setsockopt(app, IPPROTO_IP, IP_MULTICAST_IF, &mcast_if, sizeof mcast_if);

        // Dropped ones first: the device keeps the order, so the datagram after them shows they were handled.
        send_to(app, {0xEFFFFFFA, 1900}, "M-SEARCH");  // SSDP, 239.255.255.250
        send_to(app, {kTarget, 5353}, "mdns");
        send_to(app, {kTarget, 7000}, "into the tunnel");
        UdpIngressDatagram datagram = co_await next_within_deadline(&receive_datagram, udp);
        EXPECT_EQ(datagram.source, (Ipv4Endpoint{kDeviceAddress, 40001}));
        EXPECT_EQ(datagram.destination, (Ipv4Endpoint{kTarget, 7000}));
        EXPECT_EQ(std::string(datagram.payload.begin(), datagram.payload.end()), "into the tunnel");
        // The two before it did pass through the device.
        EXPECT_GE(device->packets_read(), 3u);
        EXPECT_FALSE(udp->ready());
        EXPECT_FALSE(new_connections->ready());
        ::close(app);
        co_await stop_loop();
    });
}

TEST_F(IngressLoopNetns, TcpConnectIsANewConnection) {
    testing_support::run(io, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        start_loop(ex);
        int app = app_socket(SOCK_STREAM, 40002);
        sockaddr_in target = address_of({kTarget, 443});
        const int connected = ::connect(app, reinterpret_cast<sockaddr*>(&target), sizeof target);
        require(connected < 0 && errno == EINPROGRESS, "connect in progress");

        NewTcpConnection entry = co_await next_within_deadline(&receive_connection, new_connections);
        EXPECT_EQ(entry.source, (Ipv4Endpoint{kDeviceAddress, 40002}));
        EXPECT_EQ(entry.destination, (Ipv4Endpoint{kTarget, 443}));
        asio::steady_timer timer(ex);
        for (int i = 0; i < 1000 && started->empty(); ++i) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        require(started->size() == 1, "one connection task started");
        const TcpConnectionStart& start = started->front();
        EXPECT_EQ(start.tuple, (FourTuple{{kDeviceAddress, 40002}, {kTarget, 443}}));
        EXPECT_EQ(start.mss, 1380);  // the kernel's SYN offers MTU 1420 less 40
        EXPECT_EQ(entry.stream.app_to_handler(), start.app_to_handler);
        EXPECT_FALSE(udp->ready());
        ::close(app);
        co_await stop_loop();
    });
}

}  // namespace
}  // namespace zelp::tun
