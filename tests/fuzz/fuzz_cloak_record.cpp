// The cloak record reader on an arbitrary byte stream, delivered in pieces of a size the input picks;
// each frame read split into header and payload must equal the same frame read whole, and decode the
// same way.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "cloak/cloak_transport.hpp"
#include "mux/zelp_frame.hpp"

namespace {

using namespace zelp;

// Serves a fixed byte view in reads of at most piece_ bytes; writes are accepted and discarded.
class MemoryByteStream final : public cloak::ByteStream {
  public:
    MemoryByteStream(asio::any_io_executor ex, base::ByteView data, std::size_t piece)
        : ex_(std::move(ex)), data_(data), piece_(piece) {}
    asio::awaitable<tl::expected<std::size_t, zelp::base::ConnError>> read_some(
        std::span<std::uint8_t> out) override {
        // Returns 0 once the data is used up.
        std::size_t n = std::min({out.size(), piece_, data_.size()});
        std::copy_n(data_.begin(), n, out.begin());
        // Advances the view so the next read continues where this one stopped.
        data_ = data_.subspan(n);
        co_return n;
    }
    asio::awaitable<tl::expected<void, zelp::base::ConnError>> write_pieces(
        std::span<const base::ByteView>) override {
        co_return tl::expected<void, zelp::base::ConnError>{};
    }
    void close() override {}
    asio::any_io_executor executor() override { return ex_; }

  private:
    asio::any_io_executor ex_;
    base::ByteView data_;
    std::size_t piece_;
};

cloak::CloakTransport make(asio::io_context& io, base::ByteView data, std::size_t piece) {
    return cloak::CloakTransport(std::make_unique<MemoryByteStream>(io.get_executor(), data, piece),
                                 base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), 1),
                                 cloak::TlsMode::Standard);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Ranges from 1 (data[0] = 0) to 1786 (255 × 7 + 1). It is never zero, so each read moves
    // forward while data remains.
    std::size_t piece = std::size_t{data[0]} * 7 + 1;
    base::ByteView stream(data + 1, size - 1);
    asio::io_context io;
    // Both transports read the same bytes in the same pieces. They differ only in how a record is
    // read.
    auto whole = make(io, stream, piece);
    auto split = make(io, stream, piece);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The loop ends only when a read fails, and both readers must fail the same way.
            for (;;) {
                auto frame = co_await whole.read_record();
                std::array<std::uint8_t, mux::kFrameHeaderSize> head;
                base::Bytes tail;
                auto length = co_await split.read_record(head, tail);
                if (frame.has_value() != length.has_value()) std::abort();
                if (!frame) {
                    if (frame.error().display() != length.error().display()) std::abort();
                    co_return;
                }
                if (*length != frame->size()) std::abort();
                // Only `length` header bytes count when the frame is shorter than the header.
                // Example: with length 3, head[0..3) is followed by an empty tail.
                base::Bytes joined(head.begin(), head.begin() + std::min(*length, head.size()));
                joined.insert(joined.end(), tail.begin(), tail.end());
                if (joined != *frame) std::abort();
                // The whole frame and the split header must both decode or both fail. On success
                // they must agree on stream id and flags, and the payload size must equal the
                // header's length.
                auto decoded = mux::decode_frame(*frame);
                auto header = mux::decode_frame_header(
                    base::ByteView(joined).first(std::min(joined.size(), head.size())), *length);
                if (decoded.has_value() != header.has_value()) std::abort();
                if (decoded && (decoded->stream_id != header->stream_id || decoded->flags != header->flags ||
                                decoded->payload.size() != header->length)) {
                    std::abort();
                }
            }
        },
        asio::detached);
    // Runs the coroutine until it returns or aborts.
    io.run();
    return 0;
}
