// The resolver's response parser on arbitrary bytes (the first two bytes double as the expected ID and
// the query type switch).

#include "dns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp;
    if (size < 1) return 0;
    std::uint16_t qtype = (data[0] & 1) ? dns::kTypeAaaa : dns::kTypeA;
    std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    auto r = dns::parse_answer_addresses(base::ByteView(data, size), id, qtype);
    if (r) {
        for (const auto& ip : *r) (void)ip.to_string();
    }
    return 0;
}
