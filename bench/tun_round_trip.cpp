// The TUN device's round trip, in a private network namespace of its own: an application's UDP
// datagrams go into the device, a small echo on the device side turns each around with the packet
// builders, and the application measures round-trip times (one datagram in flight) and packets per
// second (a window of datagrams in flight).
//
//   zt0 10.7.0.1/24, route 198.51.100.0/24 into it; the application sends to 198.51.100.7:7
//
// Usage: tun_round_trip [--pings N] [--packets N] [--window N] [--payload BYTES]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "e2e/harness.hpp"
#include "platform/command.hpp"
#include "platform/tun_device.hpp"
#include "tun/stack/inbound_action.hpp"
#include "tun/stack/packet_build.hpp"

namespace {

using namespace zelp;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kAppAddress = 0x0A070001;  // 10.7.0.1, the device's own
constexpr std::uint32_t kTarget = 0xC6336407;      // 198.51.100.7

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "tun_round_trip: {}\n", what);
    std::exit(1);
}

void ip(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "ip");
    auto out = platform::run_command(argv);
    if (!out || out->exit_code != 0)
        fail(platform::command_text(argv) + ": " + (out ? out->stderr_text : out.error()));
}

// Returns every UDP datagram to where it came from, with the ends swapped.
asio::awaitable<void> echo(platform::TunInbound inbound, platform::TunOutbound outbound) {
    for (;;) {
        auto received = co_await inbound.receive();
        if (!received) co_return;
        auto action = tun::classify_inbound_packet(received->view());
        const auto* datagram = std::get_if<tun::UdpIngressView>(&action);
        if (datagram == nullptr) continue;
        const std::size_t size = *tun::udp_packet_size(datagram->payload.size());
        auto reply = platform::TunPacket::build(size, [datagram](std::span<std::uint8_t> out) {
            tun::write_udp_packet(out, datagram->destination, datagram->source, datagram->payload);
        });
        auto sent = co_await outbound.send(std::move(*reply));
        if (!sent) co_return;
    }
}

std::size_t arg(int argc, char** argv, const char* name, std::size_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
    }
    return fallback;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelp;
    const std::size_t pings = arg(argc, argv, "--pings", 20000);
    const std::size_t packets = arg(argc, argv, "--packets", 200000);
    const std::size_t window = std::max<std::size_t>(1, arg(argc, argv, "--window", 64));
    const std::size_t payload_size = arg(argc, argv, "--payload", 64);

    e2e::enter_private_network_namespace();
    // No IPv6 on new links: the device carries only the datagrams measured.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
    auto device = platform::TunDevice::open("zt0", 1420);
    if (!device) fail(device.error().display());
    ip({"addr", "add", "10.7.0.1/24", "dev", "zt0"});
    ip({"route", "add", "198.51.100.0/24", "dev", "zt0"});

    asio::io_context io;
    asio::co_spawn(io, echo((*device)->inbound(), (*device)->outbound()), asio::detached);
    // The echo waits on queues of the device's, not of this context: keep the context running.
    auto work = asio::make_work_guard(io);
    std::thread echo_thread([&io] { io.run(); });

    int app = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(kAppAddress);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(7);
    target.sin_addr.s_addr = htonl(kTarget);
    if (app < 0 || ::bind(app, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(app, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        fail(std::string("application socket: ") + std::strerror(errno));
    }
    // A lost datagram shows as a receive that times out.
    timeval tv{0, 200'000};
    ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int buffer = 4 << 20;
    ::setsockopt(app, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    std::vector<std::uint8_t> out(payload_size, 0x5a), in(payload_size + 64);
    std::size_t lost = 0;
    auto send_one = [&] {
        if (::send(app, out.data(), out.size(), 0) < 0) fail(std::string("send: ") + std::strerror(errno));
    };
    auto receive_one = [&] {
        ssize_t n = ::recv(app, in.data(), in.size(), 0);
        if (n >= 0) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) fail(std::string("recv: ") + std::strerror(errno));
        return false;
    };

    // One in flight: round-trip times.
    std::vector<double> rtt_us;
    rtt_us.reserve(pings);
    for (std::size_t i = 0; i < pings + 1000; ++i) {  // the first thousand warm up
        const auto start = Clock::now();
        send_one();
        if (!receive_one()) {
            ++lost;
            continue;
        }
        if (i >= 1000)
            rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (rtt_us.empty()) fail("no datagram came back");

    // A window in flight: packets per second.
    std::size_t received = 0, in_flight = 0, sent = 0;
    const auto start = Clock::now();
    while (received < packets) {
        while (in_flight < window && sent < packets + lost) {
            send_one();
            ++sent;
            ++in_flight;
        }
        if (receive_one()) {
            ++received;
            --in_flight;
        } else {
            lost += in_flight;  // the window is gone; start it again
            in_flight = 0;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    fmt::print("tun_round_trip: rtt median {:.1f} us, p99 {:.1f} us ({} datagrams of {} B, one in flight)\n",
               percentile(rtt_us, 0.5), percentile(rtt_us, 0.99), rtt_us.size(), payload_size);
    fmt::print(
        "tun_round_trip: {:.0f} packets/s round trip ({} datagrams, window {}), {} lost, device read {} "
        "dropped {}\n",
        static_cast<double>(received) / seconds, received, window, lost, (*device)->packets_read(),
        (*device)->packets_dropped());

    ::close(app);
    device->reset();  // closes the queues, which ends the echo
    work.reset();
    echo_thread.join();
    return 0;
}
