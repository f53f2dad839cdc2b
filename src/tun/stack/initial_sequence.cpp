/*
 * Each step XORs in one part (time, source address, ports, destination address) and then
 * multiplies by an odd constant, which is a bijection modulo 2^32. So on one 4-tuple, distinct low
 * 32 bits of the time always give distinct numbers.
 */
#include "tun/stack/initial_sequence.hpp"

namespace zelp::tun {

std::uint32_t initial_sequence_number(std::uint64_t unix_micros, const FourTuple& tuple) {
    constexpr std::uint32_t kPrime1 = 0x9E3779B1;
    constexpr std::uint32_t kPrime2 = 0x85EBCA77;
    constexpr std::uint32_t kPrime3 = 0xC2B2AE3D;
    auto t = static_cast<std::uint32_t>(unix_micros);
    std::uint32_t ports = tuple.source.port + (std::uint32_t{tuple.destination.port} << 16);
    std::uint32_t x = (t ^ tuple.source.addr) * kPrime1;
    std::uint32_t y = (x ^ ports) * kPrime2;
    return (y ^ tuple.destination.addr) * kPrime3;
}

}  // namespace zelp::tun
