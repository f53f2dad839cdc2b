/*
 * Decides whether an address belongs to this host. Loopback or all-zero bytes answer at once;
 * otherwise the interface list from getifaddrs is scanned for an equal address, and a failed
 * getifaddrs answers false.
 */
#include "platform/local_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace zelp::platform {

namespace {

bool is_unspecified(const base::IpAddr& a) {
    for (std::size_t i = 0; i < (a.is_v4() ? 4u : 16u); ++i) {
        if (a.bytes()[i] != 0) return false;
    }
    return true;
}

std::optional<base::IpAddr> interface_address(const sockaddr* sa) {
    // Entries with no address, or with a family other than IPv4 or IPv6, yield nothing and never
    // match.
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        base::IpAddr::V4Bytes b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return base::IpAddr::v4(b);
    }
    if (sa->sa_family == AF_INET6) {
        base::IpAddr::V6Bytes b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return base::IpAddr::v6(b);
    }
    return std::nullopt;
}

}  // namespace

bool is_local_address(const base::IpAddr& address) {
    if (address.is_loopback() || is_unspecified(address)) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool local = false;
    // The scan stops at the first match, and the list is freed in either case.
    for (ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next) {
        auto a = interface_address(i->ifa_addr);
        local = a && *a == address;
    }
    ::freeifaddrs(list);
    return local;
}

}  // namespace zelp::platform
