#pragma once
// Texts both ends of the Zelp protocol must agree on.

#include <string_view>

namespace zelp::cloak {

// TLS exporter label and context of the authentication mask.
inline constexpr std::string_view kUuidMaskExporterLabel = "EXPORTER-zelp-uuid-mask-label";  // 29 bytes
inline constexpr std::string_view kUuidMaskExporterContext = "zelp-v1";                      // 7 bytes
// TLS exporter label of the native UDP key.
inline constexpr std::string_view kNativeUdpKeyLabel = "EXPORTER-zelp-native-udp-key";  // 28 bytes

static_assert(kUuidMaskExporterLabel.size() == 29 && kUuidMaskExporterLabel.starts_with("EXPORTER-"));
static_assert(kUuidMaskExporterContext.size() == 7);
static_assert(kNativeUdpKeyLabel.size() == 28 && kNativeUdpKeyLabel.starts_with("EXPORTER-"));

}  // namespace zelp::cloak
