// The multiplexer's core driven by arbitrary steps: frames from the server, opens, reads and drops by
// the application, and the end. Small limits, so the stall is reached often. After every step the byte
// accounting must add up and stay within its limits, and nothing is ever read after an end or reset.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mux/mux_core.hpp"
#include "mux/zelp_frame.hpp"

namespace {

using namespace zelp;
using namespace zelp::mux;

// Step layout: one op byte, then its arguments.
//   0 frame: id byte (ids 0..7), flags byte, length byte → that many payload bytes of the input
//   1 open   2 read (stream index byte)   3 drop (stream index byte)   4 resume   5 end
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

struct Handle {
    std::shared_ptr<CoreStream> stream;
    bool finished = false;  // an End or Reset was read
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    MuxCoreLimits limits{4, 1, 64, 160};
    MuxCore core(limits);
    // The application's streams; a stream reset by the server keeps its handle while the server may
    // reuse its id.
    std::vector<Handle> handles;
    auto pick = [&](std::uint8_t n) -> Handle* {
        return handles.empty() ? nullptr : &handles[n % handles.size()];
    };
    while (in.size > 0) {
        switch (in.byte() % 6) {
            case 0: {
                std::uint32_t id = in.byte() % 8;
                std::uint8_t flags = in.byte() & 0x0F;
                std::size_t len = std::min<std::size_t>(in.byte(), in.size);
                base::Bytes payload(in.data, in.data + len);
                in.data += len;
                in.size -= len;
                if (core.stalled()) break;  // the driver reads no record while stalled
                FrameOutcome out = core.handle_frame(id, flags, std::move(payload));
                if (out.kind == FrameOutcome::Kind::Accept) handles.push_back(Handle{out.stream});
                break;
            }
            case 1: {
                auto s = core.open_stream();
                if (s) {
                    check(((*s)->id & 1) == 1);
                    for (const Handle& h : handles)
                        check(!(h.stream->registered && h.stream->id == (*s)->id));
                    handles.push_back(Handle{*s});
                }
                break;
            }
            case 2: {
                Handle* h = pick(in.byte());
                if (!h) break;
                Taken t = core.take(*h->stream);
                if (t.item) {
                    check(!h->finished || t.item->status != ReadStatus::Data);
                    if (t.item->status != ReadStatus::Data) h->finished = true;
                }
                if (t.resume_reader) check(core.resume().kind != FrameOutcome::Kind::Stalled);
                break;
            }
            case 3: {
                Handle* h = pick(in.byte());
                if (!h) break;
                bool resume = core.release(*h->stream);
                check(h->stream->buffered == 0);
                handles.erase(handles.begin() + (h - handles.data()));
                if (resume) check(core.resume().kind != FrameOutcome::Kind::Stalled);
                break;
            }
            case 4:
                (void)core.resume();
                break;
            case 5:
                core.end();
                check(!core.stalled());
                break;
        }
        std::size_t total = 0;
        for (const Handle& h : handles) {
            check(h.stream->buffered <= limits.stream_buffer);
            total += h.stream->buffered;
        }
        check(total == core.buffered());
        check(core.buffered() <= limits.connection_buffer);
        check(core.active_streams() == handles.size());
    }
    return 0;
}
