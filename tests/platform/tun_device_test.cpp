// The TUN device's error texts, its packet buffer and the names it refuses before touching the system.
// The device itself is tested in tun_device_netns_test.cpp.

#include "platform/tun_device.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <vector>

namespace zelp::platform {
namespace {

TEST(TunErrorText, PacketPathErrors) {
    EXPECT_EQ(TunError::closed().display(), "tun adapter closed");
    EXPECT_EQ(TunError::io("Input/output error (os error 5)").display(),
              "tun io: Input/output error (os error 5)");
    EXPECT_EQ(TunError::closed().debug_name(), "Closed");
}

TEST(TunErrorText, FailureLineKeepsItsWordingAndCarriesTheLinuxReason) {
    TunOpenError e(TunOpenError::Kind::NameTaken,
                   "`zh0` is taken by a network link that is not a TUN device");
    EXPECT_EQ(tun_open_failure_line("zh0", e),
              "tun: failed to open WinTun adapter `zh0`: `zh0` is taken by a network link that is not a TUN "
              "device");
}

TEST(TunPacketBuffer, HoldsUpToTheLargestIpPacketAndCopiesShareTheBytes) {
    std::vector<std::uint8_t> largest(TunPacket::kMaxSize, 0xAB);
    auto packet = TunPacket::copy_of(largest);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), 65535u);
    EXPECT_EQ(packet->data()[65534], 0xAB);
    TunPacket copy = *packet;
    EXPECT_EQ(copy.data(), packet->data());

    largest.push_back(0);
    EXPECT_FALSE(TunPacket::copy_of(largest));
    EXPECT_FALSE(TunPacket::build(65536, [](std::span<std::uint8_t>) { ADD_FAILURE() << "filled"; }));

    auto built = TunPacket::build(3, [](std::span<std::uint8_t> out) {
        out[0] = 0x45;
        out[1] = 1;
        out[2] = 2;
    });
    ASSERT_TRUE(built);
    EXPECT_EQ(std::vector<std::uint8_t>(built->view().begin(), built->view().end()),
              (std::vector<std::uint8_t>{0x45, 1, 2}));
}

// The queues between the device's threads and the packet loop hold runs of up to 64 KiB: bounded in
// bytes as well as in packets, or a bound of thousands of packets would allow gigabytes.
TEST(TunPacketQueue, BoundedInBytesAsWellAsInPackets) {
    asio::io_context io;
    TunPacketChannel queue(io.get_executor(), 100);
    auto run = *TunPacket::copy_of(std::vector<std::uint8_t>(60000, 1));
    EXPECT_TRUE(queue.try_send_within(run, 150000));
    EXPECT_TRUE(queue.try_send_within(run, 150000));
    EXPECT_FALSE(queue.try_send_within(run, 150000));  // a third would pass the bytes, not the packets
    EXPECT_EQ(queue.queued_bytes(), 120000u);
    queue.try_receive([&](std::error_code, TunPacket taken) { queue.taken(taken); });
    EXPECT_EQ(queue.queued_bytes(), 60000u);
    EXPECT_TRUE(queue.try_send_within(run, 150000));  // room again once one is taken
}

TEST(TunDeviceOpen, RefusesNamesTheKernelWouldNot) {
    for (const char* name : {"", "sixteen-chars-xx", "a/b", "a:b", "a b", ".", ".."}) {
        auto device = TunDevice::open(name, 1420);
        ASSERT_FALSE(device) << name;
        EXPECT_EQ(device.error().kind(), TunOpenError::Kind::InvalidName) << name;
        EXPECT_EQ(device.error().display(),
                  fmt::format("invalid interface name `{}` (1 to 15 characters, no `/`, `:` or white space)",
                              name));
    }
}

}  // namespace
}  // namespace zelp::platform
