#pragma once
// What a UDP flow's first bytes and destination look like: the STUN and DTLS shapes realtime media
// starts with, and the IPv4 addresses that never leave the local network.

#include <cstdint>
#include <span>

#include "base/ip_addr.hpp"

namespace zelp::gameboost {

// A STUN message (RFC 5389): 20-byte header with the top two bits of the type clear, a length that is a
// multiple of 4 and fits the payload, and the magic cookie 0x2112A442.
bool is_stun_message(std::span<const std::uint8_t> payload);

// A DTLS record header: content type 20-23, version 0xFE 0xFD or 0xFE 0xFF.
bool is_dtls_record(std::span<const std::uint8_t> payload);

// Unspecified, private, loopback, shared (CGNAT), link-local, multicast and broadcast IPv4.
bool is_local_ipv4(const base::IpAddr& ip);

// The range the fake-IP pool hands out from: 198.18.0.0/15.
bool is_fake_ip_range(const base::IpAddr& ip);

}  // namespace zelp::gameboost
