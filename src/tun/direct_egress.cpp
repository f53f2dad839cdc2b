#include "tun/direct_egress.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include <cerrno>
#include <cstring>

#include "base/blocking_work.hpp"
#include "base/os_error.hpp"
#include "tun/direct_udp.hpp"

namespace zelp::tun {

namespace {

// The outcome of the blocking part: a connected non-blocking socket, and the route pinned for it if one was.
struct BlockingConnect {
    int fd = -1;
    std::optional<platform::PinnedHostRoute> pinned;
    std::string error;  // set when fd < 0
};

sockaddr_in to_sockaddr(const base::SocketAddr& target) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target.port());
    auto b = target.ip().v4_bytes();
    std::memcpy(&a.sin_addr, b.data(), 4);
    return a;
}

// A connect that a signal interrupted goes on in the background: wait for its outcome.
int finish_interrupted_connect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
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
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) == 0;
}

// A connected socket follows every route change, so once its /32 goes it would be steered into the
// TUN device. Binding it to the link it left by keeps it there. Best effort: without the binding the
// connection still works while nothing else routes its peer into the device.
void stay_on_current_link(int fd) {
    if (auto dev = link_of(fd)) (void)bind_to_link(fd, *dev);
}

BlockingConnect connect_blocking(const DirectEgress& egress, const base::SocketAddr& target) {
    BlockingConnect out;
    if (!egress.physical_gateway) {
        out.error = "host route install failed: no physical default gateway";
        return out;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        out.error = base::os_error_text(errno);
        return out;
    }
    // A socket bound to the physical link finds its route there, past the device's half-default
    // routes, with no host route at all. A /32 would also catch the applications' own connections to
    // the same address (they run through the device, from its address) for as long as it lasts, and
    // every packet they sent meanwhile would leave by the wrong link and be lost. The route is the
    // fallback when the link is unknown or the process may not bind to it.
    // Private, loopback and other local targets are reached by the routes the machine has for them,
    // which the device's half-default routes do not cover: neither binding nor a host route.
    const bool local = in_no_route_set(target.ip());
    const bool bound = !local && egress.physical_link && bind_to_link(fd, *egress.physical_link);
    if (!bound && !local) {
        auto pinned = egress.routes.pin_host_route(target.ip(), *egress.physical_gateway);
        if (!pinned) {
            ::close(fd);
            out.error = fmt::format("host route install failed: {}", pinned.error().display());
            return out;
        }
        out.pinned = std::move(*pinned);
    }
    auto fail = [&](int err) {
        ::close(fd);
        if (out.pinned) egress.routes.unpin_host_route(*out.pinned);
        out.pinned.reset();
        out.error = base::os_error_text(err);
        return out;
    };
    const sockaddr_in to = to_sockaddr(target);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        int err = errno == EINTR ? finish_interrupted_connect(fd) : errno;
        if (err != 0) return fail(err);
    }
    if (!bound && !local) stay_on_current_link(fd);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
    out.fd = fd;
    return out;
}

}  // namespace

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

asio::awaitable<tl::expected<asio::ip::tcp::socket, std::string>> connect_direct_tcp(const DirectEgress& egress,
                                                                                     base::SocketAddr target) {
    if (!target.ip().is_v4()) co_return tl::unexpected(std::string("direct egress supports IPv4 targets only"));
    auto connect_job = [&egress, target] { return connect_blocking(egress, target); };
    BlockingConnect connected = co_await base::run_blocking(std::move(connect_job));
    if (connected.fd < 0) co_return tl::unexpected(std::move(connected.error));

    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    std::error_code ec;
    socket.assign(asio::ip::tcp::v4(), connected.fd, ec);
    if (ec) ::close(connected.fd);
    // A pinned route was needed for the connect only.
    if (connected.pinned) {
        auto unpin_job = [&egress, pinned = std::move(*connected.pinned)] { egress.routes.unpin_host_route(pinned); };
        co_await base::run_blocking(std::move(unpin_job));
    }
    if (ec) co_return tl::unexpected(base::os_error_text(ec));
    co_return std::move(socket);
}

}  // namespace zelp::tun
