/*
 * Turns a direct UDP flow's target into an IPv4 socket address and opens a UDP socket for it.
 * prepare_host_route runs first and pins a /32 through the physical gateway unless the target is
 * in the no-route set. The socket is then opened and bound to the application's source port,
 * falling back to a port the system picks. The pins go to DirectUdpSocket, which removes them on
 * the blocking pool: in its destructor without waiting, or in release() with a wait.
 */
#include "tun/egress/direct_udp.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <optional>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "base/os_error.hpp"
#include "dns/dns_message.hpp"

namespace zelp::tun {

namespace {

// network holds the prefix in host byte order; length counts its leading bits.
struct V4Prefix {
    std::uint32_t network;
    unsigned length;
};

// Each entry is matched after masking the address to `length` bits, so the length-32 entry matches
// only that exact address.
constexpr std::array<V4Prefix, 7> kNoRouteSet = {{
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x7F000000, 8},   // 127.0.0.0/8
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xE0000000, 4},   // 224.0.0.0/4
    {0xFFFFFFFF, 32},  // 255.255.255.255
}};

const std::string kIpv4Only = "direct UDP egress supports IPv4 targets only";

using Pins = std::vector<platform::PinnedHostRoute>;
using PinOutcome = tl::expected<Pins, std::string>;

// The host route a UDP target needs: none in the no-route set, else a /32 through the gateway.
asio::awaitable<PinOutcome> prepare_host_route(const DirectEgress& egress, const base::IpAddr& target) {
    if (!target.is_v4()) co_return tl::unexpected(kIpv4Only);
    // No-route targets get an empty pin list, so their socket has nothing to remove later.
    if (in_no_route_set(target)) co_return Pins{};
    if (!egress.physical_gateway) {
        co_return tl::unexpected(std::string("direct UDP public egress requires a physical gateway"));
    }
    // egress is captured by reference, so it must outlive the await on run_blocking below.
    auto pin = [&egress, target]() -> PinOutcome {
        auto pinned = egress.routes.pin_host_route(target, *egress.physical_gateway);
        if (!pinned) return tl::unexpected(pinned.error().display());
        return Pins{std::move(*pinned)};
    };
    co_return co_await base::run_blocking(std::move(pin));
}

std::error_code bind_v4(asio::ip::udp::socket& socket, std::uint16_t port) {
    std::error_code ec;
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    return ec;
}

}  // namespace

bool in_no_route_set(const base::IpAddr& ip) {
    if (!ip.is_v4()) return false;
    auto b = ip.v4_bytes();
    const std::uint32_t a =
        (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    for (const V4Prefix& p : kNoRouteSet) {
        const std::uint32_t mask = p.length == 0 ? 0 : ~std::uint32_t(0) << (32 - p.length);
        if ((a & mask) == p.network) return true;
    }
    return false;
}

asio::awaitable<tl::expected<base::SocketAddr, std::string>> resolve_direct_target(
    const dns::DirectResolver& resolver, const tqrdx::TargetAddr& target) {
    using Kind = tqrdx::TargetAddr::Kind;
    // IPv6 is rejected before any DNS work is done.
    if (target.kind == Kind::Ipv6) co_return tl::unexpected(kIpv4Only);
    if (target.kind == Kind::Ipv4) {
        auto ip = base::IpAddr::v4({target.ip[0], target.ip[1], target.ip[2], target.ip[3]});
        co_return base::SocketAddr(ip, target.port);
    }
    auto answer = co_await resolver.resolve(target.domain, dns::kTypeA);
    // An answer without A records (only AAAA, or only a CNAME) is the resolver's NotFound.
    if (!answer && answer.error().kind() != dns::DnsError::Kind::NotFound)
        co_return tl::unexpected(answer.error().display());
    // The first IPv4 entry wins, and any other entries are skipped.
    if (answer) {
        for (const base::IpAddr& ip : *answer) {
            if (ip.is_v4()) co_return base::SocketAddr(ip, target.port);
        }
    }
    // Reached on NotFound, or when the answer holds no IPv4 address.
    co_return tl::unexpected(fmt::format("direct UDP: no IPv4 address for `{}`", target.domain));
}

DirectUdpSocket::~DirectUdpSocket() {
    std::error_code ec;
    socket_.close(ec);
    if (pinned_.empty()) return;
    // Nobody waits for this removal; it must still not run on the I/O thread that drops the socket.
    asio::post(base::blocking_pool(), [routes = std::move(routes_), pinned = std::move(pinned_)] {
        for (const auto& route : pinned) routes.unpin_host_route(route);
    });
}

asio::awaitable<void> DirectUdpSocket::release() {
    std::error_code ec;
    socket_.close(ec);
    if (pinned_.empty()) co_return;
    // exchange leaves pinned_ empty, so the destructor later posts no second removal. routes_ is
    // copied because the object keeps its own.
    auto unpin = [routes = routes_, pinned = std::exchange(pinned_, {})] {
        for (const auto& route : pinned) routes.unpin_host_route(route);
    };
    co_await base::run_blocking(std::move(unpin));
}

asio::awaitable<tl::expected<DirectUdpSocket, std::string>> open_direct_udp_socket(
    const DirectEgress& egress, base::SocketAddr target, std::uint16_t app_source_port) {
    // The route is decided before any socket exists, so a failure here leaves nothing to undo.
    PinOutcome pins = co_await prepare_host_route(egress, target.ip());
    if (!pins) co_return tl::unexpected(std::move(pins.error()));

    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) {
        ec = bind_v4(socket, app_source_port);
        if (ec) {
            base::diag::line(
                fmt::format("tun-udp: direct UDP could not bind app source port {} ({}); using an ephemeral "
                            "physical UDP port",
                            app_source_port, base::os_error_text(ec)));
            // Port 0 lets the system choose, for example when the application's port is already in
            // use here.
            ec = bind_v4(socket, 0);
        }
    }
    // Built before any wait, so a failure below still removes the route (by the socket's release).
    DirectUdpSocket direct(std::move(socket), egress.routes, std::move(*pins));
    // Covers a failed open or a failed ephemeral bind. The route removal is awaited before the
    // error returns.
    if (ec) {
        co_await direct.release();
        co_return tl::unexpected(base::os_error_text(ec));
    }
    co_return std::move(direct);
}

}  // namespace zelp::tun
