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

namespace zelp::tun {

namespace {

// The outcome of the blocking part: a connected non-blocking socket and the route still pinned for it.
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

// The interface that carries `local` (the source address the pinned route chose).
std::optional<std::string> interface_with_address(const sockaddr_in& local) {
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

// A connected socket follows every route change, so once its /32 goes it would be steered into the
// TUN device. Binding it to the link it left by keeps it there. Best effort: without the binding the
// connection still works while nothing else routes its peer into the device.
void stay_on_current_link(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
    auto dev = interface_with_address(local);
    if (dev) (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev->c_str(), static_cast<socklen_t>(dev->size()));
}

BlockingConnect pin_and_connect(const DirectEgress& egress, const base::SocketAddr& target) {
    BlockingConnect out;
    if (!egress.physical_gateway) {
        out.error = "host route install failed: no physical default gateway";
        return out;
    }
    auto pinned = egress.routes.pin_host_route(target.ip(), *egress.physical_gateway);
    if (!pinned) {
        out.error = fmt::format("host route install failed: {}", pinned.error().display());
        return out;
    }
    auto fail = [&](int err, int fd) {
        if (fd >= 0) ::close(fd);
        egress.routes.unpin_host_route(*pinned);
        out.error = base::os_error_text(err);
        return out;
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno, -1);
    const sockaddr_in to = to_sockaddr(target);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        int err = errno == EINTR ? finish_interrupted_connect(fd) : errno;
        if (err != 0) return fail(err, fd);
    }
    stay_on_current_link(fd);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno, fd);
    out.fd = fd;
    out.pinned = std::move(*pinned);
    return out;
}

}  // namespace

asio::awaitable<tl::expected<asio::ip::tcp::socket, std::string>> connect_direct_tcp(const DirectEgress& egress,
                                                                                     base::SocketAddr target) {
    if (!target.ip().is_v4()) co_return tl::unexpected(std::string("direct egress supports IPv4 targets only"));
    auto connect_job = [&egress, target] { return pin_and_connect(egress, target); };
    BlockingConnect connected = co_await base::run_blocking(std::move(connect_job));
    if (connected.fd < 0) co_return tl::unexpected(std::move(connected.error));

    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    std::error_code ec;
    socket.assign(asio::ip::tcp::v4(), connected.fd, ec);
    if (ec) ::close(connected.fd);
    // The route was needed for the connect only.
    auto unpin_job = [&egress, pinned = std::move(*connected.pinned)] { egress.routes.unpin_host_route(pinned); };
    co_await base::run_blocking(std::move(unpin_job));
    if (ec) co_return tl::unexpected(base::os_error_text(ec));
    co_return std::move(socket);
}

}  // namespace zelp::tun
