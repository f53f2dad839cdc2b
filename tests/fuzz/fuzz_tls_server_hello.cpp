// The handshake core's first server flight on arbitrary bytes: the first byte picks the record type
// and the mode, the rest is the record body. Every input ends in a step or a HandshakeError.

#include <array>

#include "tls/client_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp;
    if (size < 1 || size > 16640 + 1) return 0;
    tls::HandshakeConfig config;
    config.server_name = "fuzz.test";
    config.reality = (data[0] & 0x80) != 0;
    config.exporter_label = "EXPORTER-fuzz";
    tls::ClientHandshake h(config);
    h.start();
    static constexpr std::uint8_t kTypes[] = {20, 21, 22, 22, 22, 22, 23, 24};
    base::Bytes body(data + 1, data + size);
    std::array<std::uint8_t, 5> header{kTypes[data[0] & 7], 3, 3, static_cast<std::uint8_t>(body.size() >> 8),
                                       static_cast<std::uint8_t>(body.size())};
    auto step = h.handle_record(header, body);
    if (!step) (void)step.error().display();
    return 0;
}
