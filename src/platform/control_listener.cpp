/*
 * Builds Linux abstract-namespace addresses, opens a listening Unix stream acceptor on one, and
 * accepts connections filtered by the user id the kernel reports for each peer. open must succeed
 * before accept can be used. accept loops, closing refused peers, until an allowed peer arrives or
 * the accept call itself fails.
 */
#include "platform/control_listener.hpp"

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace zelp::platform {

using asio::local::stream_protocol;

tl::expected<AbstractAddress, std::error_code> abstract_address(std::string_view name) {
    AbstractAddress a;
    a.addr.sun_family = AF_UNIX;
    // The leading NUL takes one byte of sun_path, so the name may fill every remaining byte; an
    // empty name is refused as well.
    if (name.empty() || name.size() + 1 > sizeof a.addr.sun_path) {
        return tl::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    a.addr.sun_path[0] = '\0';
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // The length covers only the family field, the NUL and the name, with no terminator. The
    // kernel takes every byte inside that length as part of the name, so an added trailing NUL
    // would make a different address.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

bool control_peer_allowed(unsigned peer_uid, unsigned own_uid) {
    return peer_uid == own_uid || peer_uid == 0;
}

tl::expected<ControlListener, std::error_code> ControlListener::open(const asio::any_io_executor& executor,
                                                                     std::string_view name) {
    auto address = abstract_address(name);
    if (!address) return tl::unexpected(address.error());
    stream_protocol::endpoint at;
    // The raw address is copied into the endpoint and the endpoint is resized, so asio binds with
    // exactly that length.
    std::memcpy(at.data(), &address->addr, address->length);
    at.resize(address->length);

    stream_protocol::acceptor acceptor(executor);
    std::error_code ec;
    acceptor.open(stream_protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return tl::unexpected(ec);
    return ControlListener(std::move(acceptor));
}

asio::awaitable<tl::expected<ControlListener::Socket, std::error_code>> ControlListener::accept() {
    const unsigned own_uid = ::geteuid();
    for (;;) {
        auto [ec, peer] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return tl::unexpected(ec);
        ucred cred{};
        socklen_t len = sizeof cred;
        // SO_PEERCRED gives the credentials the peer had when it connected. If getsockopt fails,
        // the peer is refused just like a peer with a disallowed user id.
        if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            control_peer_allowed(cred.uid, own_uid)) {
            co_return std::move(peer);
        }
        std::error_code ignored;
        peer.close(ignored);  // another user's process: not a byte read or written
    }
}

}  // namespace zelp::platform
