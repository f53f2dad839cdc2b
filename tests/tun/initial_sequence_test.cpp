// The SYN-ACK's initial sequence number against values worked out apart from the code (Python integers
// masked to 32 bits), for 192.0.2.10:40000 to 198.51.100.7:443.

#include "tun/stack/initial_sequence.hpp"

#include <gtest/gtest.h>

namespace zelp::tun {
namespace {

const FourTuple kTuple{{0xC000020A, 40000}, {0xC6336407, 443}};

TEST(InitialSequenceNumber, KnownAnswers) {
    struct Case {
        std::uint64_t unix_micros;
        std::uint32_t isn;
    };
    const Case cases[] = {
        {0, 0x391F0B3D},
        {1700000000123456, 0xB401757D},
        {1700000000123457, 0xB45FB662},
        {(std::uint64_t{1} << 32) + 5, 0x3E178336},  // only the low 32 bits of the clock count
        {5, 0x3E178336},
    };
    for (const auto& c : cases)
        EXPECT_EQ(initial_sequence_number(c.unix_micros, kTuple), c.isn) << c.unix_micros;

    FourTuple other_port = kTuple;
    other_port.source.port = 40001;
    EXPECT_EQ(initial_sequence_number(1700000000123456, other_port), 0xC2203252u);
}

}  // namespace
}  // namespace zelp::tun
