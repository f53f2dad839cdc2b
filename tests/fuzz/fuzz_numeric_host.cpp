// Names that the system's resolver reads as addresses: on arbitrary text, what we take for an address
// is exactly what getaddrinfo takes for one (numerically, without asking any server), and the same
// address. A block rule on an address is only as good as this agreement.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/numeric_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    if (name.find('\0') != std::string::npos || name.size() > 64) return 0;
    auto ours = zelp::base::numeric_host_address(name);
    // One trailing dot is our own addition: the resolver would ask DNS for such a name.
    if (name.ends_with('.')) return 0;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    const bool theirs = ::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0;
    // A scope suffix ("fe80::1%eth0") is the resolver's; IPv6 text here carries none.
    if (theirs && !ours && name.find('%') != std::string::npos) {
        ::freeaddrinfo(res);
        return 0;
    }
    if (theirs != ours.has_value()) std::abort();
    if (theirs) {
        const auto& bytes = ours->bytes();
        if (res->ai_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
            if (!ours->is_v4() || std::memcmp(&a->sin_addr, bytes.data(), 4) != 0) std::abort();
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
            if (!ours->is_v6() || std::memcmp(&a->sin6_addr, bytes.data(), 16) != 0) std::abort();
        }
        ::freeaddrinfo(res);
    }
    return 0;
}
