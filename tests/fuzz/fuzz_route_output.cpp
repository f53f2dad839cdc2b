// The readers of route tool output on arbitrary bytes: the first byte picks the reader (route PRINT for
// the gateway or for stale routes, iproute2 JSON routes or addresses), the rest is the output.

#include <string_view>

#include "platform/iproute_json.hpp"
#include "platform/windows/route_print.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp;
    if (size < 1) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const base::IpAddr tun = base::IpAddr::v4({10, 7, 0, 2});
    switch (data[0] % 4) {
        case 0:
            (void)platform::windows::parse_default_gateway(text);
            break;
        case 1:
            (void)platform::windows::parse_stale_half_default_routes(text, tun);
            break;
        case 2:
            (void)platform::default_gateway(platform::parse_ip_routes(text));
            break;
        default:
            (void)platform::devices_with_address(text, tun);
            break;
    }
    return 0;
}
