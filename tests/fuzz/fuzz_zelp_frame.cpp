// decode_frame on arbitrary bytes; whatever decodes must encode back to the same bytes.

#include <algorithm>
#include <cstdlib>

#include "mux/zelp_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp;
    base::ByteView in(data, size);
    auto frame = mux::decode_frame(in);
    if (!frame) return 0;
    base::Bytes again;
    if (!mux::encode_frame(frame->stream_id, frame->flags, frame->payload, again)) {
        if (frame->payload.size() <= mux::kMaxFramePayload) std::abort();
        return 0;
    }
    if (!std::equal(in.begin(), in.end(), again.begin(), again.end())) std::abort();
    return 0;
}
