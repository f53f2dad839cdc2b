#pragma once
// The query and response of the egress resolver: an A query for one name, and the A records of the
// response. Stricter about names than the direct resolver's codec: every label must be 1 to 63 bytes.
// Header, question and record layout as in dns_message.hpp.

#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "dns/egress_error.hpp"

namespace zelp::dns {

// A recursive A/IN query. Trailing dots are dropped; an empty name, an empty label (a doubled dot) or
// one over 63 bytes is InvalidLabel.
tl::expected<base::Bytes, EgressError> encode_egress_query(std::uint16_t id, std::string_view name);

// The A/IN records (RDLENGTH 4) of a response to query `id`, in answer order; other records are
// skipped, RCODE is not looked at. ANCOUNT 0 gives an empty list.
tl::expected<std::vector<base::IpAddr>, EgressError> parse_egress_response(base::ByteView response,
                                                                           std::uint16_t id);

}  // namespace zelp::dns
