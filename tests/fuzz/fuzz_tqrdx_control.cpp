// decode_control on arbitrary bytes; whatever decodes must encode back to the same bytes (a 15-byte
// Caps comes back with its implied hop count).

#include <cstdlib>

#include "tqrdx/control_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp::tqrdx;
    zelp::base::ByteView in(data, size);
    auto frame = decode_control(in);
    if (!frame) {
        (void)frame.error().display();
        return 0;
    }
    auto again = encode_control(*frame);
    if (!again) std::abort();
    bool short_caps = std::holds_alternative<Caps>(*frame) && size == 15;
    if (short_caps) {
        if (again->size() != 16 || !std::equal(in.begin(), in.end(), again->begin())) std::abort();
    } else if (!std::equal(in.begin(), in.end(), again->begin(), again->end())) {
        std::abort();
    }
    (void)debug_string(*frame);
    return 0;
}
