// Naming the process behind a socket with 1,000 other sockets open in this process: the first sight
// of a socket (the kernel's socket diagnostics, a walk of /proc for its inode, the name), a look-up
// after both caches expired (as a long flow asks every 2 s: the diagnostics, then one check of the
// descriptor where the socket was last seen), and one answered from the socket cache.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "routing/process_resolver.hpp"

namespace {

using namespace zelp;

constexpr int kOtherSockets = 1000;

struct Sockets {
    std::vector<int> fds;
    base::SocketAddr probe;  // the one looked up: the last bound

    Sockets() {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        for (int i = 0; i <= kOtherSockets; ++i) {
            int fd = ::socket(AF_INET, i % 2 == 0 ? SOCK_DGRAM : SOCK_STREAM, 0);  // the probe is UDP
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
            socklen_t len = sizeof sin;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
            fds.push_back(fd);
            probe = base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), ntohs(sin.sin_port));
        }
    }
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
};

Sockets& sockets() {
    static Sockets s;
    return s;
}

void BM_LookupCold(benchmark::State& state) {
    auto& s = sockets();
    auto now = std::chrono::steady_clock::time_point{};
    routing::ProcessResolver resolver(platform::make_system_socket_owners(), [&] { return now; });
    for (auto _ : state) {
        now += std::chrono::seconds(10);  // both cached answers have expired
        auto owner = resolver.lookup_process(s.probe);
        if (!owner) state.SkipWithError("socket not attributed");
        benchmark::DoNotOptimize(owner);
    }
}
BENCHMARK(BM_LookupCold)->Unit(benchmark::kMicrosecond);

void BM_LookupFirstSight(benchmark::State& state) {
    auto& s = sockets();
    for (auto _ : state) {
        routing::ProcessResolver resolver;  // nothing remembered about any socket
        auto owner = resolver.lookup_process(s.probe);
        if (!owner) state.SkipWithError("socket not attributed");
        benchmark::DoNotOptimize(owner);
    }
}
BENCHMARK(BM_LookupFirstSight)->Unit(benchmark::kMicrosecond);

void BM_LookupWarm(benchmark::State& state) {
    auto& s = sockets();
    routing::ProcessResolver resolver;
    if (!resolver.lookup_process(s.probe)) state.SkipWithError("socket not attributed");
    for (auto _ : state) benchmark::DoNotOptimize(resolver.lookup_process(s.probe));
}
BENCHMARK(BM_LookupWarm);

}  // namespace
