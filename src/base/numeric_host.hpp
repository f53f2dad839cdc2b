#pragma once
// Names that the system's resolver reads as addresses. getaddrinfo takes "2130706435", "0x7f000003",
// "0177.0.0.3" and "127.3" as IPv4 addresses (the inet_aton forms) without asking any DNS server, so
// a name rule or a block rule on 127.0.0.3 must see them as that address, not as a name.

#include <optional>
#include <string_view>

#include "base/ip_addr.hpp"

namespace zelp::base {

// The IPv4 address of the inet_aton forms: one to four parts separated by dots, each decimal, octal
// (leading 0) or hexadecimal (leading 0x), the last part filling the remaining bytes. Nothing else is
// accepted: no empty part, no sign, no white space, no value that does not fit.
std::optional<IpAddr> parse_inet_aton(std::string_view text);

// The address a host name stands for when it is written as one: the inet_aton forms or IPv6 text,
// with one trailing dot allowed on the former. Nothing for a real name.
std::optional<IpAddr> numeric_host_address(std::string_view name);

}  // namespace zelp::base
