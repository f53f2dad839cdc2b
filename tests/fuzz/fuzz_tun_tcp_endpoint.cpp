// The TUN TCP endpoint driven by an application that sends arbitrary segments (any flags, sequence
// and acknowledgment numbers around the live ones, windows, lengths), interleaved with the handler's
// writes and ends, timer ticks and resets. Whatever happens: the handler receives exactly the
// application's byte stream in order (each byte is a function of its sequence number), every packet
// sent parses, each data byte sent is the handler's byte at that stream offset, and in-flight bytes
// stay within the window cap and drop to 0 once nothing is unacknowledged.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tun/stack/packet_parse.hpp"
#include "tun/stack/tcp_endpoint.hpp"

namespace {

using namespace zelp;
using namespace zelp::tun;

#define require(ok)                                        \
    do {                                                   \
        if (!(ok)) {                                       \
            fprintf(stderr, "failed line %d\n", __LINE__); \
            std::abort();                                  \
        }                                                  \
    } while (0)

constexpr std::uint32_t kIsn = 0xFFFFF000;  // close to the wrap
constexpr std::uint32_t kAppIsn = 0xFFFFFF00;
const Ipv4Endpoint kApp{0x0A070002, 40000};
const Ipv4Endpoint kPeer{0xC6336414, 8080};

std::uint8_t app_byte(std::uint32_t seq) {
    return static_cast<std::uint8_t>(seq * 31u + 7u);
}
std::uint8_t handler_byte(std::uint64_t offset) {
    return static_cast<std::uint8_t>(offset * 13u + 1u);
}

struct Io : TcpEndpointIo {
    std::uint64_t delivered = 0;  // bytes of the application's stream handed over
    bool full = false;

    void send_packet(platform::TunPacket packet) override {
        auto ip = parse_ipv4(packet.view());
        require(ip.has_value() && ip->protocol == kProtocolTcp);
        auto tcp = parse_tcp(ip->payload);
        require(tcp.has_value());
        // Our data: byte i of this segment is the handler's byte at its stream offset.
        const std::uint32_t offset = tcp->seq - (kIsn + 1);
        for (std::size_t i = 0; i < tcp->payload.size(); ++i)
            require(tcp->payload[i] == handler_byte(offset + i));
    }
    Delivery deliver(base::ByteView data) override {
        if (full) return Delivery::Full;
        for (std::size_t i = 0; i < data.size(); ++i) {
            require(data[i] == app_byte(kAppIsn + 1 + static_cast<std::uint32_t>(delivered + i)));
        }
        delivered += data.size();
        return Delivery::Accepted;
    }
    void end_of_stream(bool) override {}
};

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t u8() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    Io io;
    TcpTime now{};
    const std::uint16_t mss = static_cast<std::uint16_t>(in.u8() % 64 * 25);  // 0 included
    const std::uint8_t shift = in.u8() % 9;
    TcpEndpoint ep(TcpEndpointParams{{kApp, kPeer}, kIsn, kAppIsn + 1, mss, shift}, io, now);
    std::uint64_t written = 0;  // handler bytes handed to the endpoint
    std::string payload;
    for (int op = 0; in.n > 0 && op < 2000; ++op) {
        switch (in.u8() % 8) {
            case 0:
            case 1:
            case 2: {  // a segment from the application
                const std::uint8_t flags = in.u8();
                const auto seq =
                    ep.rcv_nxt() + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
                const auto ack =
                    ep.snd_una() + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16()));
                const std::uint16_t window = in.u16();
                const std::size_t length = in.u8() % 4 == 0 ? in.u16() % 3000 : 0;
                payload.resize(length);
                for (std::size_t i = 0; i < length; ++i)
                    payload[i] = static_cast<char>(app_byte(seq + static_cast<std::uint32_t>(i)));
                TcpSegment segment{
                    seq, ack, window, flags,
                    base::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())};
                ep.on_segment(segment, now);
                break;
            }
            case 3:
                ep.flush(now);
                break;
            case 4: {  // the handler writes
                if (!ep.wants_data()) break;
                base::Bytes chunk(in.u16() % (8u * std::max<std::uint16_t>(mss, 1)) + 1);  // up to 8 segments
                for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = handler_byte(written + i);
                written += chunk.size();
                ep.on_app_data(std::move(chunk), now);
                break;
            }
            case 5:
                if (in.u8() % 8 == 0) ep.on_app_end(now);
                break;
            case 6:
                now += std::chrono::milliseconds(in.u16() % 1200);
                ep.on_timer(now);
                break;
            case 7:
                if (in.u8() % 16 == 0) ep.on_segments_closed();
                io.full = in.u8() % 4 == 0;
                break;
        }
        require(ep.in_flight() <= kUsableWindowCap + 1);  // the window check, plus a FIN
        require(ep.unacknowledged_segments() > 0 || ep.in_flight() == 0);
        require(static_cast<std::uint32_t>(io.delivered) + kAppIsn + 1 == ep.rcv_nxt() ||
                !ep.receive_open() || ep.closed());
    }
    return 0;
}
