/*
 * Resolves a name by asking each configured server in turn over a blocking UDP socket, after
 * pinning a host route to that server through the given gateway. lookup() holds the pin for the
 * length of one ask(). ask() owns one socket, sends one query with a random ID, reads one datagram
 * and parses it. The first non-empty answer is returned; otherwise the error of the last server
 * tried is returned.
 */
#include "dns/egress_resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/os_error.hpp"
#include "base/secure_random.hpp"
#include "dns/egress_message.hpp"

namespace zelp::dns {

namespace {

// recv cuts a longer datagram to this size, so only its first 1500 bytes are parsed.
constexpr std::size_t kResponseBuffer = 1500;

using Addresses = std::vector<base::IpAddr>;

EgressError system_error(int code) {
    // A receive or send that ran into its time-out reports EAGAIN; say what happened instead.
    if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
    return EgressError(EgressError::Kind::Io, base::os_error_text(code));
}

// A UDP socket closed on every path out of an attempt.
class Socket {
  public:
    // A failed socket() leaves fd_ negative, and prepare then reports the error from errno.
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Bound to 0.0.0.0:0 with both time-outs set, connected to `server`: the kernel then takes only the
// server's datagrams.
tl::expected<void, EgressError> prepare(const Socket& s, const base::SocketAddr& server,
                                        std::chrono::milliseconds timeout) {
    // Catches the socket() failure first, before the descriptor is used in any call.
    if (s.fd() < 0) return tl::unexpected(system_error(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 lets the kernel choose the local port.
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return tl::unexpected(system_error(errno));
    }
    timeval tv{};
    // The timeout is split into seconds and microseconds: 2000 ms gives 2 s and 0 µs, while 2500
    // ms gives 2 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return tl::unexpected(system_error(errno));
    }
    // The socket is AF_INET, so an IPv6 server fails here as EAFNOSUPPORT and is reported like any
    // system error.
    if (!server.ip().is_v4()) return tl::unexpected(system_error(EAFNOSUPPORT));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    std::memcpy(&to.sin_addr, server.ip().bytes().data(), 4);
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return tl::unexpected(system_error(errno));
    }
    return {};
}

}  // namespace

std::vector<base::SocketAddr> builtin_egress_servers() {
    // Two public resolvers on port 53, tried in this order.
    return {base::SocketAddr(base::IpAddr::v4({8, 8, 8, 8}), 53),
            base::SocketAddr(base::IpAddr::v4({1, 1, 1, 1}), 53)};
}

EgressResolver::EgressResolver(platform::RouteTools routes)
    : EgressResolver(std::move(routes), builtin_egress_servers(), kSocketTimeout) {}

EgressResolver EgressResolver::with_servers(platform::RouteTools routes,
                                            std::vector<base::SocketAddr> servers,
                                            std::chrono::milliseconds socket_timeout) {
    return EgressResolver(std::move(routes), std::move(servers), socket_timeout);
}

tl::expected<Addresses, EgressError> EgressResolver::ask(const base::SocketAddr& server,
                                                         std::string_view name) const {
    Socket socket;
    // A socket, bind, option or connect failure ends this attempt with its system error.
    if (auto st = prepare(socket, server, socket_timeout_); !st) return tl::unexpected(st.error());

    // A fresh ID for every attempt, from the system's cryptographic generator: an ID taken from the clock
    // could be predicted by anyone on the path and used to forge replies.
    const std::uint16_t id = base::secure_random_u16();
    auto query = encode_egress_query(id, name);
    // A name that cannot be encoded fails identically on every server, so each server records the
    // same InvalidLabel.
    if (!query) return tl::unexpected(query.error());
    ssize_t sent;
    do {
        sent = ::send(socket.fd(), query->data(), query->size(), 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return tl::unexpected(system_error(errno));

    std::array<std::uint8_t, kResponseBuffer> buf;
    ssize_t got;
    do {
        // Only one datagram is read. A reply that fails to parse, another ID included, fails the
        // attempt rather than waiting for a second datagram.
        got = ::recv(socket.fd(), buf.data(), buf.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return tl::unexpected(system_error(errno));
    return parse_egress_response(base::ByteView(buf.data(), static_cast<std::size_t>(got)), id);
}

tl::expected<Addresses, EgressError> EgressResolver::lookup(std::string_view name,
                                                            const base::IpAddr& gateway) const {
    std::optional<EgressError> last;
    for (const base::SocketAddr& server : servers_) {
        // Each server gets its own host route through the gateway. A failed pin is recorded as
        // RouteInstall and the next server is tried.
        auto pinned = routes_.pin_host_route(server.ip(), gateway);
        if (!pinned) {
            last = EgressError(EgressError::Kind::RouteInstall, pinned.error().display());
            continue;
        }
        auto answer = ask(server, name);  // the socket is closed when ask returns
        // The route is removed whatever ask returned, before its result is examined.
        routes_.unpin_host_route(*pinned);
        if (answer && !answer->empty()) return std::move(*answer);
        // An empty list becomes EmptyAnswer, which is why lookup never returns an empty list. Each
        // failure overwrites the previous one, so the last server's error is kept.
        last = answer ? EgressError(EgressError::Kind::EmptyAnswer) : std::move(answer.error());
    }
    // With no servers the loop never runs, and the result is NoAnswer.
    return tl::unexpected(last.value_or(EgressError(EgressError::Kind::NoAnswer)));
}

}  // namespace zelp::dns
