#pragma once
// The fake addresses one SOCKS5 UDP association has mapped to names. Each keeps the name it had when the
// client first used it: the pool may hand the address to another name later, and the association's
// datagrams must not follow it there.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "split_dns/split_dns_state.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::inbound {

class AssociationTargets {
  public:
    // Bounded: a client that walks the whole fake range only makes the oldest entries be looked up again.
    static constexpr std::size_t kMaxEntries = 1024;

    // A fake address's name (the one it had first for this association), nothing for a fake address
    // with no name; any other target as it is.
    std::optional<tqrdx::TargetAddr> resolve(const split_dns::SplitDnsState* split_dns,
                                             const tqrdx::TargetAddr& target);

  private:
    std::map<std::array<std::uint8_t, 16>, std::string> names_;  // fake address bytes -> name
};

}  // namespace zelp::inbound
