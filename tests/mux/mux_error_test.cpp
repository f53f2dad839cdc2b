/*
 * Checks each MuxError factory against its debug name and its displayed text in one table, handing
 * the cases to the shared helper with a function that reads each error's kind.
 */
#include "mux/mux_error.hpp"

#include <gtest/gtest.h>

#include "support/error_text_cases.hpp"

namespace zelp::mux {
namespace {

TEST(MuxErrorText, EveryKindKeepsItsNameAndText) {
    // codec_io and payload_too_large both report the name Mux and the prefix "mux encode/decode:",
    // so two factories share one name; the "{}" in a message comes out literally rather than
    // acting as a format slot.
    const testing_support::ErrorTextCase<MuxError> cases[] = {
        {MuxError::closed(), "Closed", "dispatcher closed"},
        {MuxError::too_many_streams(), "TooManyStreams", "per-connection stream limit reached"},
        {MuxError::codec_io("broken {}"), "Mux", "mux encode/decode: mux I/O: broken {}"},
        {MuxError::payload_too_large(70000), "Mux", "mux encode/decode: mux payload too large: 70000 bytes"},
        {MuxError::transport(cloak::TransportError::io("eof")), "Transport", "transport: transport I/O: eof"},
        {MuxError::short_frame(), "ShortFrame", "short mux frame"},
        {MuxError::length_mismatch(), "LengthMismatch", "frame length mismatch"},
    };
    // LengthMismatch, the kind of the table's last row, goes to the helper together with the kind
    // reader.
    testing_support::expect_error_texts<MuxError>(
        cases, [](const MuxError& e) { return e.kind(); }, MuxError::Kind::LengthMismatch);
}

}  // namespace
}  // namespace zelp::mux
