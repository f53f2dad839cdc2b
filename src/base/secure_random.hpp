#pragma once
// The system's cryptographic random generator (getrandom(2) here, BCryptGenRandom on Windows).

#include <cstdint>
#include <span>

namespace zelp::base {

// Fills `out` completely; the kernel generator does not fail once it is seeded.
void fill_secure_random(std::span<std::uint8_t> out);

std::uint16_t secure_random_u16();

}  // namespace zelp::base
