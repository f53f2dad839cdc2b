#pragma once
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag): the sockets of one protocol bound
// to one local address and port, with their owner uid and inode, in the kernel's table order.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/ip_addr.hpp"

namespace zelp::platform {

struct DiagSocket {
    base::SocketAddr local;   // bound address and port
    std::uint32_t uid = 0;    // creator's user id
    std::uint64_t inode = 0;  // 0 when no process holds it (e.g. TIME_WAIT)
};

// `protocol` is IPPROTO_TCP or IPPROTO_UDP. Sockets in every state whose local address and port equal
// `local`'s; nothing when the kernel cannot be asked or refuses.
std::optional<std::vector<DiagSocket>> sockets_bound_to(std::uint8_t protocol, const base::SocketAddr& local);

}  // namespace zelp::platform
