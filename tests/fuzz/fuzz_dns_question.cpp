// parse_question on arbitrary bytes, and the responses built from whatever parses: the question copied
// into a response must parse back to the same question.

#include <cstdlib>

#include "dns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp;
    base::ByteView request(data, size);
    if (size < dns::kHeaderSize) return 0;  // the server drops these before parsing
    auto q = dns::parse_question(request);
    if (!q) return 0;
    base::IpAddr answers[] = {base::IpAddr::v4({198, 18, 0, 2})};
    base::Bytes response = dns::answer_response(request, *q, answers, 30);
    auto again = dns::parse_question(response);
    if (!again || again->name != q->name || again->qtype != q->qtype || again->name_end != q->name_end)
        std::abort();
    auto addrs = dns::parse_answer_addresses(response, static_cast<std::uint16_t>(data[0] << 8 | data[1]),
                                             dns::kTypeA);
    if (!addrs || addrs->size() != 1 || (*addrs)[0] != answers[0]) std::abort();
    (void)dns::empty_response(request, *q, 3);
    return 0;
}
