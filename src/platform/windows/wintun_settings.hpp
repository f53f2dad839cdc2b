#pragma once
// What the Windows variant of the TUN device passes to the Wintun driver library, kept as data here
// so the Linux device and the Windows one share everything else (queues, threads, batching).

#include <array>
#include <cstdint>
#include <string_view>

namespace zelp::platform::windows {

// Loaded at run time by this name; the system loader adds ".dll".
inline constexpr std::wstring_view kWintunLibrary = L"wintun";
// The tunnel type given when the adapter is created.
inline constexpr std::wstring_view kTunnelType = L"Vantrel";
// The session ring: the largest Wintun accepts, to absorb bursts.
inline constexpr std::uint32_t kSessionRingCapacity = 0x4000000;

// Every function is resolved when the library loads; a missing one fails the load.
inline constexpr std::array<std::string_view, 14> kWintunFunctions = {"WintunCreateAdapter",
                                                                      "WintunCloseAdapter",
                                                                      "WintunOpenAdapter",
                                                                      "WintunGetAdapterLUID",
                                                                      "WintunGetRunningDriverVersion",
                                                                      "WintunDeleteDriver",
                                                                      "WintunSetLogger",
                                                                      "WintunStartSession",
                                                                      "WintunEndSession",
                                                                      "WintunGetReadWaitEvent",
                                                                      "WintunReceivePacket",
                                                                      "WintunReleaseReceivePacket",
                                                                      "WintunAllocateSendPacket",
                                                                      "WintunSendPacket"};

// Windows error texts of the open: each is shown behind kErrorPrefix.
inline constexpr std::string_view kErrorPrefix = "wintun: ";
inline constexpr std::string_view kCreateAdapterFailed = "Failed to create adapter";
inline constexpr std::string_view kStartSessionFailed = "WintunStartSession failed";

}  // namespace zelp::platform::windows
