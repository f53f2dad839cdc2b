#pragma once
// The control endpoint's transport: on Linux an abstract Unix stream socket (one per network namespace,
// nothing on disk). Only local processes of this process's own user, or root, may talk to it; the
// listener checks every accepted peer's credentials before a byte is read.

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace zelp::platform {

// The name the client serves and the control tools connect to.
inline constexpr std::string_view kControlSocketName = "vantrel-ctl";

// The abstract address of `name` (leading NUL, no terminator) and its length.
struct AbstractAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};
tl::expected<AbstractAddress, std::error_code> abstract_address(std::string_view name);

// A peer may talk to the endpoint when it runs as `own_uid` or as root.
bool control_peer_allowed(unsigned peer_uid, unsigned own_uid);

class ControlListener {
  public:
    using Socket = asio::local::stream_protocol::socket;

    // Listens on the abstract name; the error when the name is taken or the socket cannot be made.
    static tl::expected<ControlListener, std::error_code> open(const asio::any_io_executor& executor,
                                                               std::string_view name);

    // The next peer that passes the credential check; peers that fail it are closed unread. An
    // error of accept itself is returned.
    asio::awaitable<tl::expected<Socket, std::error_code>> accept();

  private:
    explicit ControlListener(asio::local::stream_protocol::acceptor acceptor)
        : acceptor_(std::move(acceptor)) {}
    asio::local::stream_protocol::acceptor acceptor_;
};

}  // namespace zelp::platform
