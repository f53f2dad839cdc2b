#pragma once
// The initial sequence number of the client's SYN-ACK: the wall clock mixed with the 4-tuple by
// xxHash32's three primes, so that a reconnect on the same 4-tuple starts somewhere else.

#include <cstdint>

#include "tun/stack/four_tuple.hpp"

namespace zelp::tun {

// unix_micros: wall-clock microseconds since 1970-01-01 (only the low 32 bits count).
std::uint32_t initial_sequence_number(std::uint64_t unix_micros, const FourTuple& tuple);

}  // namespace zelp::tun
