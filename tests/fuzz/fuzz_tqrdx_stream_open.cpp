// The server's StreamOpen decoder on arbitrary bytes; whatever decodes must encode back to the same bytes.

#include <algorithm>
#include <cstdlib>

#include "tqrdx/stream_open.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp::tqrdx;
    zelp::base::ByteView in(data, size);
    auto open = decode_stream_open(in);
    if (!open) {
        (void)open.error().display();
        return 0;
    }
    auto again = encode_stream_open(*open);
    if (!again || !std::equal(in.begin(), in.end(), again->begin(), again->end())) std::abort();
    return 0;
}
