// The egress resolver's response reader on arbitrary bytes (the first two bytes double as the
// expected ID).

#include "dns/egress_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp;
    std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    auto r = dns::parse_egress_response(base::ByteView(data, size), id);
    if (r) {
        for (const auto& ip : *r) (void)ip.to_string();
    }
    return 0;
}
