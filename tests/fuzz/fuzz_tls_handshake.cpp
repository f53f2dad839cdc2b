// The whole encrypted handshake on arbitrary bytes. A scripted server answers the ClientHello (with a
// HelloRetryRequest first, if the input says so); the input then replaces or inserts one message of
// the server's flight, the Finished is made valid again so that the input reaches the certificate
// checks, and the flight goes out in records of a size the input picks.
//
//   flags u8 (bit 0 verify, bit 1 insert, bit 2 HelloRetryRequest, bits 3-4 suite) | index u8 |
//   fragment u16 | message bytes (type, length, body: the input writes the header too)

#include <cstdint>
#include <vector>

#include "tls/pki.hpp"
#include "tls/scripted_server.hpp"

using namespace zelp;
using namespace zelp::tls;

namespace {

const testing_pki::Chain& chain() {
    static const testing_pki::Chain c = testing_pki::make_chain("fuzz.test");
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 40000) return 0;
    const std::uint8_t flags = data[0];
    static constexpr std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0x1301};

    testing_peer::ScriptedOptions options;
    options.suite = kSuites[(flags >> 3) & 3];
    options.hello_retry = (flags & 4) != 0;
    options.key = chain().leaf_key;
    options.chain = {chain().leaf, chain().intermediate};
    testing_peer::ScriptedTlsServer server(options);

    HandshakeConfig config;
    config.server_name = "fuzz.test";
    config.exporter_label = "EXPORTER-fuzz";
    if (flags & 1) config.trust = {TrustMode::OneCertificate, testing_pki::der(chain().root)};
    ClientHandshake client(config);

    auto hello = testing_peer::feed_records(client, server.answer(client.start()));
    if (!hello.error && !hello.to_send.empty())
        hello = testing_peer::feed_records(client, server.answer(hello.to_send));
    if (hello.error) return 0;

    std::vector<base::Bytes> flight = server.flight();
    base::Bytes message(data + 4, data + size);
    std::size_t index = data[1] % (flight.size() - 1);  // never the Finished, which is rebuilt below
    if (flags & 2) {
        flight.insert(flight.begin() + static_cast<std::ptrdiff_t>(index), std::move(message));
    } else {
        flight[index] = std::move(message);
    }
    server.refinish(flight);
    std::size_t fragment = 1 + (static_cast<std::size_t>(data[2] << 8 | data[3]) % kMaxPlaintext);
    auto result = testing_peer::feed_records(client, server.protect(flight, fragment));
    if (result.error) (void)result.error->display();
    if (result.done) (void)server.take_client_finished(result.to_send);
    return 0;
}
