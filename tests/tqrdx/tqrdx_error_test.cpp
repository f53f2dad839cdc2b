/*
 * Pins the debug name and display text of each TqrdxError kind with a table passed to a shared
 * helper, together with the kind accessor and K::TrailingBytes. The rows show that kinds without a
 * value ignore it (Empty with 7 still reads "empty TQRDX payload"), and that codes print as 0x
 * plus at least two hex digits: 0xa becomes 0x0a, and 0x1ff keeps all three digits rather than
 * being cut to one byte. Sizes print in decimal.
 */
#include "tqrdx/tqrdx_error.hpp"

#include <gtest/gtest.h>

#include "support/error_text_cases.hpp"

namespace zelp::tqrdx {
namespace {

using K = TqrdxError::Kind;
using Case = testing_support::ErrorTextCase<TqrdxError>;

TEST(TqrdxErrorText, EveryKindKeepsItsNameAndText) {
    const Case cases[] = {
        {{K::Empty, 7}, "Empty", "empty TQRDX payload"},
        {{K::Truncated}, "Truncated", "truncated TQRDX payload"},
        {{K::UnsupportedVersion, 3}, "UnsupportedVersion", "unsupported TQRDX version 3"},
        {{K::UnknownCommand, 0xa}, "UnknownCommand", "unknown TQRDX command 0x0a"},
        {{K::UnknownCommand, 0x1ff}, "UnknownCommand", "unknown TQRDX command 0x1ff"},
        {{K::UnknownAddressType, 2}, "UnknownAddressType", "unknown TQRDX address type 0x02"},
        {{K::UnknownControlOp, 0xfe}, "UnknownControlOp", "unknown TQRDX control op 0xfe"},
        {{K::InvalidDomainLength}, "InvalidDomainLength", "invalid TQRDX domain length"},
        {{K::InvalidDomain}, "InvalidDomain", "invalid TQRDX domain"},
        {{K::ReservedFlags, 4}, "ReservedFlags", "reserved TQRDX flags set: 0x04"},
        {{K::InitialDataTooLarge, 61441}, "InitialDataTooLarge", "TQRDX initial_data too large: 61441"},
        {{K::DatagramPayloadTooLarge, 65508},
         "DatagramPayloadTooLarge",
         "TQRDX datagram payload too large: 65508"},
        {{K::ControlFrameTooLarge, 4097}, "ControlFrameTooLarge", "TQRDX control frame too large: 4097"},
        {{K::TrailingBytes}, "TrailingBytes", "unexpected trailing TQRDX bytes"},
    };
    testing_support::expect_error_texts<TqrdxError>(
        cases, [](const TqrdxError& e) { return e.kind(); }, K::TrailingBytes);
}

}  // namespace
}  // namespace zelp::tqrdx
