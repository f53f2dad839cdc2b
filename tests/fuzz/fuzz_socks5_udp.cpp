// The SOCKS5 UDP datagram header on arbitrary bytes: what parses is written back by the reply builder
// and parses to the same target and payload.

#include <cstdlib>

#include "inbound/socks5_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp;
    auto request = inbound::socks5::parse_udp_request(base::ByteView(data, size));
    if (!request) return 0;
    auto reply = inbound::socks5::udp_reply(request->target, request->payload);
    if (!reply) std::abort();  // a parsed name is at most 255 bytes
    auto again = inbound::socks5::parse_udp_request(*reply);
    if (!again || again->target != request->target ||
        !std::equal(again->payload.begin(), again->payload.end(), request->payload.begin(),
                    request->payload.end())) {
        std::abort();
    }
    return 0;
}
