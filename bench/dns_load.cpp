// A DNS load generator: keeps a window of A questions outstanding over UDP against one server, for a
// fixed time, and reports answers per second and latency percentiles.
// dns_load --server 127.0.0.1:5300 --names FILE [--seconds 10] [--window 64]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/endpoint.hpp"
#include "dns/dns_message.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults apply for any flag left out; --names has none and must be given.
struct Options {
    std::string server = "127.0.0.1:5300";
    std::string names;
    double seconds = 10;
    unsigned window = 64;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace zelp;
    Options o;
    // Arguments are read in key-value pairs. Unknown keys and a trailing lone argument are
    // ignored. atof and atoi give 0 for unreadable text, and a window of 0 is then refused below.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--server") o.server = argv[i + 1];
        if (k == "--names") o.names = argv[i + 1];
        if (k == "--seconds") o.seconds = std::atof(argv[i + 1]);
        if (k == "--window") o.window = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    std::vector<base::Bytes> queries;
    {
        std::ifstream in(o.names);
        for (std::string name; std::getline(in, name);) {
            // Each name is encoded once with id 0; send_one overwrites the id bytes on every send.
            if (!name.empty()) queries.push_back(dns::encode_query(0, name, dns::kTypeA).value());
        }
    }
    auto server = base::parse_socket_addr(o.server);
    // Capping the window at 4096 keeps far fewer questions outstanding than the 65536 ids, so
    // send_one always finds a free id.
    if (queries.empty() || !server || o.window == 0 || o.window > 4096) {
        std::fprintf(stderr,
                     "usage: dns_load --server ADDR:PORT --names FILE [--seconds S] [--window W<=4096]\n");
        return 2;
    }
    auto to = base::to_endpoint<asio::ip::udp>(*server);
    // The socket is connected, so send and recv need no address and only datagrams from that
    // server arrive. It is non-blocking, so recv returns at once when drained.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
        std::perror("connect");
        return 1;
    }

    // Both tables are indexed by the 16-bit DNS id.
    std::vector<Clock::time_point> sent_at(65536);
    std::vector<bool> outstanding(65536, false);
    std::vector<double> latencies_us;
    latencies_us.reserve(1 << 22);
    std::uint16_t next_id = 0;
    std::size_t next_query = 0;
    std::uint64_t lost = 0;
    // Takes the queries round robin and skips ids still outstanding. next_id is 16 bits, so 65535
    // wraps to 0. The id is written big-endian: 0x1234 puts 0x12 in q[0] and 0x34 in q[1].
    auto send_one = [&] {
        base::Bytes& q = queries[next_query++ % queries.size()];
        while (outstanding[next_id]) ++next_id;
        q[0] = static_cast<std::uint8_t>(next_id >> 8);
        q[1] = static_cast<std::uint8_t>(next_id);
        sent_at[next_id] = Clock::now();
        outstanding[next_id] = true;
        ++next_id;
        (void)::send(fd, q.data(), q.size(), 0);
    };

    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    // Fills the window before the loop; afterwards, each answer or loss sends one more.
    for (unsigned i = 0; i < o.window; ++i) send_one();
    auto last_sweep = start;
    std::uint8_t buf[1500];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // 12 bytes is the DNS header. An empty socket returns -1 and ends the drain, and so
            // does a shorter datagram.
            if (n < 12) break;
            std::uint16_t id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
            // Answers to ids not outstanding are ignored, so a late answer to a question already
            // counted lost adds no latency.
            if (!outstanding[id]) continue;
            outstanding[id] = false;
            auto now = Clock::now();
            latencies_us.push_back(std::chrono::duration<double, std::micro>(now - sent_at[id]).count());
            // After the deadline, answers are still counted but no more questions go out.
            if (now < end) send_one();
        }
        auto now = Clock::now();
        // Sweeps every 100 ms. Each lost question is replaced by a new send, so the window stays
        // full.
        if (now - last_sweep > std::chrono::milliseconds(100)) {  // a question unanswered for 1 s is lost
            last_sweep = now;
            for (std::size_t id = 0; id < outstanding.size(); ++id) {
                if (outstanding[id] && now - sent_at[id] > std::chrono::seconds(1)) {
                    outstanding[id] = false;
                    ++lost;
                    send_one();
                }
            }
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies_us.begin(), latencies_us.end());
    // Nearest-rank without interpolation: index floor(q·(n−1)). With 1000 answers, p99 reads index
    // 989.
    auto pct = [&](double q) {
        return latencies_us.empty()
                   ? 0.0
                   : latencies_us[static_cast<std::size_t>(q * static_cast<double>(latencies_us.size() - 1))];
    };
    // qps counts answers over the whole run time, including the sweeps and the final drain.
    std::printf("answers=%zu qps=%.0f p50_us=%.1f p99_us=%.1f lost=%llu\n", latencies_us.size(),
                static_cast<double>(latencies_us.size()) / elapsed, pct(0.5), pct(0.99),
                static_cast<unsigned long long>(lost));
    ::close(fd);
}
