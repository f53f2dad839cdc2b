/*
 * Counts how many of a client's bytes still belong to one request body. A length body is counted
 * down, and a chunked body is walked through a state machine one framing byte at a time, with
 * chunk data skipped in bulk. take drives the loop and gives only framing bytes to step, which
 * changes nothing but the state, the remaining count and the digit count. Once Done or Failed,
 * take returns zero for any later input.
 */
#include "inbound/http_body.hpp"

#include <algorithm>

namespace zelp::inbound::http {

namespace {

// Either case counts; -1 for any other byte, which ends the run of size digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk size of more than 15 hex digits cannot be honest and would overflow the count.
constexpr unsigned kMaxSizeDigits = 15;

}  // namespace

// A zero-length body is complete at once; a chunked body starts with remaining_ at zero so the
// size digits can accumulate into it.
RequestBody::RequestBody(Mode mode, std::uint64_t length)
    : mode_(mode),
      state_(mode == Mode::Chunked ? State::ChunkSize : (length == 0 ? State::Done : State::Data)),
      remaining_(length) {}

void RequestBody::step(char c) {
    switch (state_) {
        case State::ChunkSize: {
            int v = hex_value(c);
            if (v >= 0) {
                // The sixteenth digit fails: 15 hex digits are at most 2^60-1, so the multiply
                // below cannot overflow.
                if (++size_digits_ > kMaxSizeDigits) {
                    state_ = State::Failed;
                    return;
                }
                // Example: digits '1' then 'a' give 0*16+1 = 1, then 1*16+10 = 26 bytes of chunk
                // data.
                remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
                return;
            }
            // A line with no size digit, such as a bare CR, is malformed.
            if (size_digits_ == 0) {
                state_ = State::Failed;
            } else if (c == ';' || c == ' ' || c == '\t') {
                state_ = State::ChunkExt;
            } else if (c == '\r') {
                state_ = State::ChunkSizeLf;
            } else {
                state_ = State::Failed;
            }
            return;
        }
        // Extension bytes are passed on without being read; only the CR ending them matters.
        case State::ChunkExt:
            if (c == '\r')
                state_ = State::ChunkSizeLf;
            else if (c == '\n')
                state_ = State::Failed;  // a bare LF: framing the origin may read otherwise
            return;
        case State::ChunkSizeLf:
            if (c != '\n') {
                state_ = State::Failed;
            } else if (remaining_ == 0) {
                state_ = State::TrailerStart;  // the last chunk
            } else {
                state_ = State::Data;
            }
            // The next chunk's size counts its digits from zero again; remaining_ is already zero
            // here or is counted down to zero by Data.
            size_digits_ = 0;
            return;
        case State::ChunkDataCr:
            state_ = c == '\r' ? State::ChunkDataLf : State::Failed;
            return;
        case State::ChunkDataLf:
            state_ = c == '\n' ? State::ChunkSize : State::Failed;
            return;
        case State::TrailerStart:
            // An immediate CR starts the blank line that ends the body; any byte but LF begins a
            // trailer line.
            state_ = c == '\r' ? State::FinalLf : (c == '\n' ? State::Failed : State::TrailerLine);
            return;
        case State::TrailerLine:
            if (c == '\r')
                state_ = State::TrailerLf;
            else if (c == '\n')
                state_ = State::Failed;
            return;
        case State::TrailerLf:
            state_ = c == '\n' ? State::TrailerStart : State::Failed;
            return;
        case State::FinalLf:
            state_ = c == '\n' ? State::Done : State::Failed;
            return;
        // Data is consumed in bulk by take; Done and Failed ignore everything.
        case State::Data:
        case State::Done:
        case State::Failed:
            return;
    }
}

std::size_t RequestBody::take(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && state_ != State::Done && state_ != State::Failed) {
        if (state_ == State::Data) {
            // Chunk data is counted, not inspected: as much as remains, up to the end of this
            // input.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
            at += n;
            remaining_ -= n;
            // A chunk's data is followed by CRLF; a length body ends here.
            if (remaining_ == 0) state_ = mode_ == Mode::Chunked ? State::ChunkDataCr : State::Done;
            continue;
        }
        step(bytes[at]);
        // The byte that made the framing malformed is not passed on.
        if (state_ == State::Failed) break;
        // Framing bytes are body bytes too, so they are passed on to the target.
        ++at;
    }
    return at;
}

}  // namespace zelp::inbound::http
