#pragma once
// Whether a connection to an address would end on this machine: loopback, the unspecified address
// (which Linux connects to the local host), or an address of one of its interfaces.

#include "base/ip_addr.hpp"

namespace zelp::platform {

// Asks the kernel for the interface addresses each time it is not decided by the address alone;
// callers ask only when a port already matched something local.
bool is_local_address(const base::IpAddr& address);

}  // namespace zelp::platform
