// TCP through the TUN device, end to end: the real client in TUN mode, the reference server and a raw
// TCP source/sink in a second namespace (tests/e2e/tun_topology.hpp). In one run, for each path:
//
//   tun proxied     the application connects to 198.51.100.20 -> device -> client -> peer -> origin
//   tun direct      the application connects to 198.51.100.21 -> device -> client -> veth -> origin
//   socks5 proxied  the application asks the SOCKS5 inbound for 198.51.100.20 -> client -> peer -> origin
//
// it measures bulk throughput down and up (one connection at a time), the client's CPU seconds per
// GiB moved (utime + stime of the whole process), and connections per second (connect, one byte
// back, close; a few connections at a time). Medians over the runs; the TUN paths also as ratios of
// the SOCKS5 path.
//
// Runs in a private network namespace of its own, like the end-to-end tests.
// Usage: tun_tcp_throughput [--bytes N] [--runs N] [--connections N] [--parallel N]
//        (internal: tun_tcp_throughput --origin PORT, the source/sink in the gateway namespace)

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/tun_topology.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zelp::e2e::TunTopology;

constexpr int kOriginPort = 9000;
constexpr std::size_t kBuffer = 256 * 1024;
constexpr std::chrono::seconds kTransferDeadline{60};

// One request per connection: a command byte and a 64-bit length, big-endian.
//   'D' n: the origin sends n bytes and closes.   'U' n: the origin reads n bytes, answers one byte.
struct Request {
    char command;
    std::uint64_t length;
};

bool read_exact(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

std::vector<char> pattern() {
    std::vector<char> out(kBuffer);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 24);
    return out;
}

void serve_one(int fd) {
    std::array<unsigned char, 9> header{};
    if (read_exact(fd, header.data(), header.size())) {
        std::uint64_t n = 0;
        for (int i = 1; i < 9; ++i) n = n << 8 | header[static_cast<std::size_t>(i)];
        static const std::vector<char> data = pattern();
        std::vector<char> sink(kBuffer);
        if (header[0] == 'D') {
            while (n > 0) {
                const std::size_t piece = std::min<std::uint64_t>(n, data.size());
                if (!write_all(fd, data.data(), piece)) break;
                n -= piece;
            }
        } else if (header[0] == 'U') {
            while (n > 0) {
                ssize_t got = ::read(fd, sink.data(), std::min<std::uint64_t>(n, sink.size()));
                if (got <= 0) break;
                n -= static_cast<std::uint64_t>(got);
            }
            if (n == 0) write_all(fd, "k", 1);
        }
    }
    ::close(fd);
}

[[noreturn]] void run_origin(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1024) != 0) {
        fmt::print(stderr, "origin: {}\n", std::strerror(errno));
        std::exit(1);
    }
    for (;;) {
        int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(serve_one, fd).detach();
    }
}

// A connected socket to `addr`:port, through the SOCKS5 inbound when `socks5`; -1 on failure.
int open_connection(const char* addr, bool socks5) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A path that does not answer must not hang the run.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kOriginPort);
    ::inet_pton(AF_INET, addr, &target.sin_addr);
    sockaddr_in first = target;
    if (socks5) {
        first.sin_port = htons(1080);
        first.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&first), sizeof first) != 0) {
        ::close(fd);
        return -1;
    }
    if (socks5) {
        // Greeting without authentication, then CONNECT to the IPv4 target; both replies are fixed size.
        std::array<unsigned char, 13> hello{5, 1, 0, 5, 1, 0, 1};
        std::memcpy(hello.data() + 7, &target.sin_addr, 4);
        std::memcpy(hello.data() + 11, &target.sin_port, 2);
        std::array<unsigned char, 12> reply{};
        if (!write_all(fd, hello.data(), hello.size()) || !read_exact(fd, reply.data(), reply.size()) ||
            reply[0] != 5 || reply[1] != 0 || reply[3] != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool send_request(int fd, char command, std::uint64_t n) {
    std::array<unsigned char, 9> header{static_cast<unsigned char>(command)};
    for (int i = 8; i >= 1; --i, n >>= 8)
        header[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xff);
    return write_all(fd, header.data(), header.size());
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Sample {
    double mb_per_s = 0;
    double cpu_per_gib = 0;
};

// One bulk transfer of `bytes` in `direction` ('D' or 'U'); nullopt when the path failed.
std::optional<Sample> transfer(const char* addr, bool socks5, char direction, std::uint64_t bytes,
                               pid_t client) {
    const double cpu_before = cpu_seconds(client);
    const auto start = Clock::now();
    int fd = open_connection(addr, socks5);
    if (fd < 0 || !send_request(fd, direction, bytes)) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    bool ok = true;
    // A path that crawls (say, retransmission timeouts after every loss) ends the transfer as failed.
    const auto deadline = start + kTransferDeadline;
    if (direction == 'D') {
        std::vector<char> buf(kBuffer);
        std::uint64_t got = 0;
        for (ssize_t n; Clock::now() < deadline && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
            got += static_cast<std::uint64_t>(n);
        }
        ok = got == bytes;
    } else {
        static const std::vector<char> data = pattern();
        for (std::uint64_t left = bytes; ok && left > 0; ok = ok && Clock::now() < deadline) {
            const std::size_t piece = std::min<std::uint64_t>(left, data.size());
            ok = write_all(fd, data.data(), piece);
            left -= piece;
        }
        char k = 0;
        ok = ok && read_exact(fd, &k, 1) && k == 'k';
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
    return Sample{static_cast<double>(bytes) / 1e6 / seconds, (cpu_seconds(client) - cpu_before) / gib};
}

// Connections per second: `parallel` threads open, take one byte, and close, `total` in all.
std::optional<double> connections_per_second(const char* addr, bool socks5, int total, int parallel) {
    std::atomic<int> next{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t) {
        threads.emplace_back([&] {
            while (failed.load() == 0 && next.fetch_add(1) < total) {
                int fd = open_connection(addr, socks5);
                char byte = 0, extra = 0;
                bool ok = fd >= 0 && send_request(fd, 'D', 1) && read_exact(fd, &byte, 1) &&
                          ::read(fd, &extra, 1) == 0;
                if (fd >= 0) ::close(fd);
                if (!ok) failed.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    if (failed.load() > 0) return std::nullopt;
    return total / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::uint64_t arg(int argc, char** argv, const char* name, std::uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
    }
    return fallback;
}

struct Path {
    const char* name;
    const char* addr;
    bool socks5;
    std::vector<double> down, up, cpu_down, cpu_up, cps;
    bool down_failed = false, up_failed = false, cps_failed = false;  // a failed measure is not taken again
};

std::string cell(const std::vector<double>& v, const char* format, bool failed) {
    if (v.empty()) return "failed";
    std::string s = fmt::format(fmt::runtime(format), median(v));
    return failed ? s + "*" : s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--origin") == 0) run_origin(std::atoi(argv[2]));
    const std::uint64_t bytes = arg(argc, argv, "--bytes", 512ull << 20);
    const int runs = static_cast<int>(arg(argc, argv, "--runs", 3));
    const int connections = static_cast<int>(arg(argc, argv, "--connections", 2000));
    const int parallel = static_cast<int>(arg(argc, argv, "--parallel", 8));
    // Our own path before the namespaces: nsenter would read its own through /proc/self/exe.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    zelp::e2e::enter_private_network_namespace();
    std::optional<std::vector<std::string>> client_lines;  // kept for the report of a failure
    try {
        TunTopology topology;
        topology.start_in_gateway({self, "--origin", std::to_string(kOriginPort)});
        topology.wait_for_gateway_listener(kOriginPort);
        const pid_t client = topology.client().pid();
        // Every direct connection prints a route line: keep reading them, or the client blocks on a
        // full pipe. Only this thread touches the client's ChildProcess from here on.
        std::atomic<bool> stop{false};
        std::thread drain([&topology, &stop] {
            while (!stop.load()) topology.client().read_line(std::chrono::milliseconds(200));
        });
        struct Join {
            std::atomic<bool>& stop;
            std::thread& thread;
            std::optional<std::vector<std::string>>& lines;
            zelp::e2e::ChildProcess& client;
            ~Join() {
                stop.store(true);
                thread.join();
                lines = client.lines();
            }
        } join{stop, drain, client_lines, topology.client()};

        // Without the client its routes go, and the default route would carry the traffic past it.
        auto client_alive = [client] {
            std::ifstream stat(fmt::format("/proc/{}/stat", client));
            std::string pid, name, state;
            stat >> pid >> name >> state;
            return stat && state != "Z";
        };
        std::vector<Path> paths{{"tun proxied", TunTopology::kProxiedOrigin, false},
                                {"tun direct", TunTopology::kDirectOrigin, false},
                                {"socks5 proxied", TunTopology::kProxiedOrigin, true}};
        for (int run = 0; run < runs; ++run) {
            for (Path& p : paths) {
                if (!client_alive())
                    throw std::runtime_error(fmt::format("the client has gone (before {})", p.name));
                // A broken measure costs its timeouts once, not every run.
                for (char direction : {'D', 'U'}) {
                    bool& failed = direction == 'D' ? p.down_failed : p.up_failed;
                    if (failed) continue;
                    if (!client_alive()) {
                        throw std::runtime_error(
                            fmt::format("the client has gone (before {} {})", p.name, direction));
                    }
                    auto s = transfer(p.addr, p.socks5, direction, bytes, client);
                    if (!s) {
                        failed = true;
                        fmt::print(stderr, "run {}: {} {} failed\n", run + 1, p.name,
                                   direction == 'D' ? "down" : "up");
                        continue;
                    }
                    (direction == 'D' ? p.down : p.up).push_back(s->mb_per_s);
                    (direction == 'D' ? p.cpu_down : p.cpu_up).push_back(s->cpu_per_gib);
                }
                if (p.cps_failed) continue;
                if (!client_alive())
                    throw std::runtime_error(fmt::format("the client has gone (before {} conn/s)", p.name));
                if (auto cps = connections_per_second(p.addr, p.socks5, connections, parallel)) {
                    p.cps.push_back(*cps);
                } else {
                    p.cps_failed = true;
                    fmt::print(stderr, "run {}: {} connections failed\n", run + 1, p.name);
                }
            }
        }

        fmt::print(
            "tun_tcp_throughput: {} MiB per transfer, {} runs, {} connections ({} at a time); medians\n",
            bytes >> 20, runs, connections, parallel);
        fmt::print("{:<16}{:>12}{:>12}{:>16}{:>16}{:>10}\n", "path", "down MB/s", "up MB/s", "cpu s/GiB down",
                   "cpu s/GiB up", "conn/s");
        for (const Path& p : paths) {
            fmt::print("{:<16}{:>12}{:>12}{:>16}{:>16}{:>10}\n", p.name,
                       cell(p.down, "{:.0f}", p.down_failed), cell(p.up, "{:.0f}", p.up_failed),
                       cell(p.cpu_down, "{:.2f}", p.down_failed), cell(p.cpu_up, "{:.2f}", p.up_failed),
                       cell(p.cps, "{:.0f}", p.cps_failed));
        }
        if (!client_alive()) throw std::runtime_error("the client has gone");
        const Path& base = paths.back();
        for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
            const Path& p = paths[i];
            auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
                return a.empty() || b.empty() ? std::string("n/a")
                                              : fmt::format("{:.2f}", median(a) / median(b));
            };
            fmt::print("{} / socks5 proxied: down {}, up {}, conn/s {}\n", p.name, ratio(p.down, base.down),
                       ratio(p.up, base.up), ratio(p.cps, base.cps));
        }
        bool any_failure = std::any_of(paths.begin(), paths.end(), [](const Path& p) {
            return p.down_failed || p.up_failed || p.cps_failed;
        });
        if (any_failure)
            fmt::print("* a run of this measure failed (see above); the median of the runs before it\n");
        return any_failure ? 1 : 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "tun_tcp_throughput: {}\n", e.what());
        if (client_lines) {
            fmt::print(stderr, "the client's last lines:\n");
            for (std::size_t i = client_lines->size() > 40 ? client_lines->size() - 40 : 0;
                 i < client_lines->size(); ++i) {
                fmt::print(stderr, "  {}\n", (*client_lines)[i]);
            }
        }
        return 1;
    }
}
