#pragma once
// Where a plain HTTP request's body ends, so that nothing the client sends after it reaches the
// origin: the proxy forwards one request per connection, and a second request on the same connection
// (for another host, with that host's cookies) must never go to the first one's origin. Bytes pass
// through untouched; only their count is decided here.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelp::inbound::http {

class RequestBody {
  public:
    static RequestBody none() { return RequestBody(Mode::Length, 0); }
    static RequestBody length(std::uint64_t n) { return RequestBody(Mode::Length, n); }
    static RequestBody chunked() { return RequestBody(Mode::Chunked, 0); }

    // How many leading bytes of `bytes` still belong to the body. Once the body is complete (or
    // malformed) no further byte does.
    std::size_t take(std::string_view bytes);

    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }

  private:
    enum class Mode { Length, Chunked };
    // Chunked states are named for what they expect next.
    enum class State {
        Data,          // `remaining` bytes of a length-framed body or of a chunk
        ChunkSize,     // hex digits of a chunk size
        ChunkExt,      // a chunk extension, up to its CR
        ChunkSizeLf,   // the LF ending the chunk-size line
        ChunkDataCr,   // the CR after a chunk's data
        ChunkDataLf,   // the LF after a chunk's data
        TrailerStart,  // the first byte of a trailer line, or the CR of the final blank line
        TrailerLine,   // the rest of a trailer line, up to its CR
        TrailerLf,     // the LF ending a trailer line
        FinalLf,       // the LF of the final blank line
        Done,
        Failed,
    };
    RequestBody(Mode mode, std::uint64_t length);
    // One byte of chunked framing (not chunk data).
    void step(char c);

    Mode mode_;
    State state_;
    std::uint64_t remaining_ = 0;  // Data: bytes left
    unsigned size_digits_ = 0;     // ChunkSize: digits read so far
};

}  // namespace zelp::inbound::http
