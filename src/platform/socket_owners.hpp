#pragma once
// Which local process holds a socket: the system's connection tables and process list. Windows reads
// GetExtendedTcpTable/GetExtendedUdpTable and its process list; Linux asks the kernel's socket
// diagnostics (sock_diag) and walks /proc.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/ip_addr.hpp"

namespace zelp::platform {

class SocketOwners {
  public:
    virtual ~SocketOwners() = default;

    // The process holding the TCP socket, or else the UDP socket, whose local address is exactly
    // `local` (same family and bytes, same port; a socket bound to the unspecified address matches
    // only that address). Nothing when no socket matches, its owner cannot be seen, or the tables
    // cannot be read. Blocks while it reads them.
    virtual std::optional<std::uint32_t> owner_pid(const base::SocketAddr& local) = 0;

    // The executable name of a process as the system writes it (not case-folded); empty when the
    // process is gone.
    virtual std::string process_name(std::uint32_t pid) = 0;
};

// The running system's tables.
std::unique_ptr<SocketOwners> make_system_socket_owners();

}  // namespace zelp::platform
