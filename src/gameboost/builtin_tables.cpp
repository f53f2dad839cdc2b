/*
 * Builds the address-prefix tables from CIDR text; tables() builds all four once, on its first
 * call, as a function-local static.
 */
#include "gameboost/builtin_tables.hpp"

#include <stdexcept>
#include <string>

namespace zelp::gameboost {

Ipv4Prefixes::Ipv4Prefixes(std::initializer_list<std::string_view> cidrs) {
    for (std::string_view text : cidrs) {
        auto cidr = base::parse_cidr(text);
        // A text that is not an IPv4 CIDR throws when the tables are first built, so it is never
        // skipped quietly.
        if (!cidr || !cidr->first.is_v4()) throw std::logic_error("bad built-in prefix " + std::string(text));
        // The stored value is 0 because contains only asks whether some prefix matches.
        table_.insert(routing::ipv4_key(cidr->first.v4_bytes()), cidr->second, 0);
    }
}

const PrefixTables& tables() {
    static const PrefixTables t{
        .valve_relay = {"45.121.184.0/22", "103.10.124.0/23", "146.66.152.0/21", "155.133.0.0/16",
                        "162.254.192.0/21", "185.25.180.0/22", "205.196.6.0/24"},
        .marathon_realtime = {"35.217.0.0/16", "104.29.0.0/16"},
        .local_ipv4 = {"0.0.0.0/32", "10.0.0.0/8", "127.0.0.0/8", "100.64.0.0/10", "172.16.0.0/12",
                       "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"},
        .fake_ip_range = {"198.18.0.0/15"},
    };
    return t;
}

}  // namespace zelp::gameboost
