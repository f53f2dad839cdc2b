#include "tun/egress/direct_egress.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "base/blocking_work.hpp"
#include "base/os_error.hpp"
#include "tun/egress/direct_udp.hpp"

namespace zelp::tun {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

sockaddr_in to_sockaddr(const base::SocketAddr& target) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target.port());
    auto b = target.ip().v4_bytes();
    std::memcpy(&a.sin_addr, b.data(), 4);
    return a;
}

// The link whose address a connected socket `fd` has as its source (the one its route chose).
std::optional<std::string> link_of(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (a->sin_addr.s_addr == local.sin_addr.s_addr) found = i->ifa_name;
    }
    ::freeifaddrs(list);
    return found;
}

bool bind_to_link(int fd, const std::string& dev) {
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) ==
           0;
}

// A connected socket follows every route change, so once its /32 goes it would be steered into the
// TUN device. Binding it to the link it left by keeps it there. Best effort: without the binding the
// connection still works while nothing else routes its peer into the device.
void stay_on_current_link(int fd) {
    if (auto dev = link_of(fd)) (void)bind_to_link(fd, *dev);
}

}  // namespace

std::optional<std::string> link_for(const base::IpAddr& target) {
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    const sockaddr_in to = to_sockaddr(base::SocketAddr(target, 9));
    std::optional<std::string> dev;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) dev = link_of(probe);
    ::close(probe);
    return dev;
}

void EgressPorts::add(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    ports_.insert(port);
}

void EgressPorts::remove(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    if (auto it = ports_.find(port); it != ports_.end()) ports_.erase(it);
}

bool EgressPorts::contains(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    return ports_.contains(port);
}

// The address a datagram socket towards the gateway would leave from names the link.
std::optional<std::string> link_towards(const base::IpAddr& gateway) {
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    const sockaddr_in to = to_sockaddr(base::SocketAddr(gateway, 9));
    std::optional<std::string> dev;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) dev = link_of(probe);
    ::close(probe);
    return dev;
}

EgressPath egress_path(const DirectEgress& egress, const base::IpAddr& target) {
    const std::optional<std::string> via = egress.route_link ? egress.route_link(target) : link_for(target);
    // No route at all, or one that is not the device's: the connect goes where the machine sends it.
    if (!via || !egress.device || *via != *egress.device) return {EgressPath::Kind::Routed, {}};
    if (egress.physical_link) return {EgressPath::Kind::BindLink, {}};
    if (egress.physical_gateway) return {EgressPath::Kind::PinRoute, {}};
    return {
        EgressPath::Kind::Unroutable,
        fmt::format("direct egress: the route to {} leads into the TUN device and no physical link is known",
                    target.to_string())};
}

asio::awaitable<tl::expected<asio::ip::tcp::socket, base::ConnError>> connect_direct_tcp(
    const DirectEgress& egress, base::SocketAddr target, std::chrono::steady_clock::duration deadline) {
    using Result = tl::expected<asio::ip::tcp::socket, base::ConnError>;
    if (!target.ip().is_v4())
        co_return tl::unexpected(
            base::ConnError(base::ConnErrorKind::Refused, "direct egress supports IPv4 targets only"));
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    std::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));

    EgressPath path = egress_path(egress, target.ip());
    if (path.kind == EgressPath::Kind::Unroutable)
        co_return tl::unexpected(base::ConnError(base::ConnErrorKind::Refused, std::move(path.error)));
    // A socket bound to the physical link finds its route there, past the device's half-default
    // routes, with no host route at all. A /32 would also catch the applications' own connections to
    // the same address (they run through the device, from its address) for as long as it lasts, and
    // every packet they sent meanwhile would leave by the wrong link and be lost: the route is only
    // the fallback when the link is unknown or the process may not bind to it.
    if (path.kind == EgressPath::Kind::BindLink &&
        !bind_to_link(socket.native_handle(), *egress.physical_link)) {
        if (!egress.physical_gateway) {
            co_return tl::unexpected(base::ConnError::io(
                fmt::format("host route install failed: {}", base::os_error_text(errno))));
        }
        path.kind = EgressPath::Kind::PinRoute;
    }
    std::optional<platform::PinnedHostRoute> pinned;
    if (path.kind == EgressPath::Kind::PinRoute) {
        auto pin = [&egress, target] {
            return egress.routes.pin_host_route(target.ip(), *egress.physical_gateway);
        };
        auto made = co_await base::run_blocking(std::move(pin));  // named: see blocking_work.hpp
        if (!made)
            co_return tl::unexpected(
                base::ConnError::io(fmt::format("host route install failed: {}", made.error().display())));
        pinned = std::move(*made);
    }

    // The port is taken now, so that the SYN it sends can be known for ours if a route brings it back.
    socket.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
    std::uint16_t port = 0;
    if (!ec) port = socket.local_endpoint(ec).port();
    if (ec) {
        if (pinned) {
            auto unpin = [&egress, route = std::move(*pinned)] { egress.routes.unpin_host_route(route); };
            co_await base::run_blocking(std::move(unpin));
        }
        co_return tl::unexpected(base::ConnError::from_os(ec));
    }
    egress.connecting->add(port);
    asio::steady_timer timer(executor, deadline);
    const asio::ip::tcp::endpoint to(asio::ip::make_address_v4(target.ip().v4_bytes()), target.port());
    auto outcome = co_await (socket.async_connect(to, kTuple) || timer.async_wait(kTuple));
    egress.connecting->remove(port);
    std::error_code connect_ec =
        outcome.index() == 1 ? std::make_error_code(std::errc::timed_out) : std::get<0>(std::get<0>(outcome));
    // Connected through the pinned route: stay on that link once the route is gone.
    if (pinned && !connect_ec) stay_on_current_link(socket.native_handle());
    if (pinned) {
        auto unpin = [&egress, route = std::move(*pinned)] { egress.routes.unpin_host_route(route); };
        co_await base::run_blocking(std::move(unpin));
    }
    if (connect_ec) co_return tl::unexpected(base::ConnError::from_os(connect_ec));
    co_return Result(std::move(socket));
}

}  // namespace zelp::tun
