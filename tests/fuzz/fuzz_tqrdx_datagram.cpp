// decode_datagram on arbitrary bytes; whatever decodes must encode back to the same bytes.

#include <algorithm>
#include <cstdlib>

#include "tqrdx/datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp::tqrdx;
    zelp::base::ByteView in(data, size);
    auto d = decode_datagram(in);
    if (!d) {
        (void)d.error().display();
        return 0;
    }
    auto again = encode_datagram(*d);
    if (!again || !std::equal(in.begin(), in.end(), again->begin(), again->end())) std::abort();
    (void)d->remote.to_string();
    return 0;
}
