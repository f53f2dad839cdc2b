// End-to-end throughput of one stream: our multiplexer over a cloak connection (our TLS client) to the
// reference server, which relays to a sink on loopback; 1 GiB up and 1 GiB down at the same time. The
// same bytes over one plain TCP connection to the same sink, in the same run, are the floor.
//
// Reports the median over the runs of: MB/s each way, CPU seconds per GiB moved on the client side
// (the one thread that runs the client's io_context), and heap allocations per frame on that side.
//
// Runs in a private network namespace of its own, like the end-to-end tests.
// Usage: mux_throughput [--bytes N] [--runs N]

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

#include "cloak/cloak_transport.hpp"
#include "e2e/harness.hpp"
#include "mux/mux_connection.hpp"
#include "tqrdx/stream_open.hpp"

// Every allocation of the process is counted; only the client's io thread allocates while a run goes.
namespace {
// Increments are relaxed because only the total matters: measure() reads it once before and once
// after a run and divides the difference by the frame count.
std::atomic<std::uint64_t> g_allocations{0};
}
// Every allocation made through this replaced operator new bumps the counter before going to
// malloc. A zero-byte request is turned into one byte so that malloc still returns a usable
// pointer, and a null result throws bad_alloc as operator new must.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new came from malloc, so both delete forms hand it back to
// free; the sized form ignores the size.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace zelp;
using namespace asio::experimental::awaitable_operators;
// Completion token that returns the error code and result as a tuple instead of throwing, so each
// loop decides for itself what an error means.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Both paths write in pieces of the multiplexer's largest stream write, so the up direction makes
// the same number of write calls in each path.
constexpr std::size_t kChunk = mux::kMaxStreamWrite;
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Bytes per direction, 2^30 by default. main() overwrites it from --bytes before the sink exists.
// The sink's writer threads and both client paths read it.
std::size_t g_bytes = std::size_t{1} << 30;

// Discards what it receives and sends g_bytes, on every connection.
class Sink {
  public:
    // The accept thread is detached and lives until accept() fails. Each connection gets its own
    // detached thread plus a writer thread, so the sink sends and drains at the same time; if it
    // only sent, both directions could fill their socket buffers and stall.
    Sink() {
        fd_ = e2e::listen_on_loopback(port_);
        std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([c] {
                    std::thread writer([c] {
                        // The 1 MiB block is a function-local static, so it is built once and
                        // shared by every writer thread. The SHUT_WR after the loop is what ends
                        // the client's read loop.
                        static const std::vector<char> block(1 << 20, 'z');
                        std::size_t left = g_bytes;
                        while (left > 0) {
                            ssize_t n = ::send(c, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
                            if (n <= 0) break;
                            left -= static_cast<std::size_t>(n);
                        }
                        ::shutdown(c, SHUT_WR);
                    });
                    // Each connection thread gets its own 256 KiB buffer, kept off the thread's
                    // stack. The thread drains until EOF or error and joins the writer before
                    // closing the descriptor the writer still uses.
                    static thread_local char buf[1 << 18];
                    while (::recv(c, buf, sizeof buf, 0) > 0) {
                    }
                    writer.join();
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Raw numbers from one run; row() turns them into rates per GiB and per second.
struct Result {
    double seconds = 0;      // wall time of the transfer
    double cpu_seconds = 0;  // client io thread
    double allocations_per_frame = 0;
};

// The clock counts only the calling thread's CPU time. For example, tv_sec 2 and tv_nsec
// 500,000,000 give 2.5.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the body to completion on a fresh io_context on the calling thread, so the wall-clock, CPU
// and allocation deltas bracket one transfer. The body fills frames by reference.
template <class Body>
Result measure(Body body) {
    asio::io_context io(1);
    Result r;
    std::uint64_t frames = 0;
    std::exception_ptr failure;
    auto start = std::chrono::steady_clock::now();
    double cpu0 = thread_cpu_seconds();
    std::uint64_t allocs0 = g_allocations.load();
    // io.run() returns only after the spawned coroutine finishes, so failure is set before it is
    // checked. The metrics are computed first, and a failed run then rethrows out of main.
    asio::co_spawn(io, body(frames), [&](std::exception_ptr e) { failure = e; });
    io.run();
    r.allocations_per_frame =
        frames ? static_cast<double>(g_allocations.load() - allocs0) / static_cast<double>(frames) : 0;
    r.cpu_seconds = thread_cpu_seconds() - cpu0;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failure) std::rethrow_exception(failure);
    return r;
}

// The floor: the same sink and chunk sizes, but no multiplexer and no TLS. The static buffers are
// allocated on the first run only.
asio::awaitable<void> plain_tcp(std::uint16_t port, std::uint64_t& frames) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    socket.set_option(asio::ip::tcp::no_delay(true));
    static std::vector<std::uint8_t> out(kChunk, 'y');
    static std::vector<std::uint8_t> in(kChunk);
    auto up = [&]() -> asio::awaitable<void> {
        for (std::size_t left = g_bytes; left > 0;) {
            std::size_t n = std::min(left, kChunk);
            auto [ec, w] = co_await asio::async_write(socket, asio::buffer(out.data(), n), kTuple);
            if (ec) throw std::runtime_error("plain write: " + ec.message());
            left -= n;
            ++frames;
        }
        // The half-close makes the sink's recv loop see EOF, so the sink stops reading.
        socket.shutdown(asio::socket_base::shutdown_send);
    };
    auto down = [&]() -> asio::awaitable<void> {
        std::size_t got = 0;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(in), kTuple);
            // EOF arrives as an error code, so any error ends the loop. Only the byte total then
            // tells a clean end from a failure.
            if (ec) break;
            got += n;
            ++frames;
        }
        if (got != g_bytes) throw std::runtime_error(fmt::format("plain read {} bytes", got));
    };
    // Both directions run concurrently and the coroutine waits for both. If one throws, the
    // operator cancels the other and the exception propagates.
    co_await (up() && down());
}

// The mux path's counterpart to plain_tcp. It connects through the cloak transport to the peer,
// waits for the first control message, and only then opens a stream to the sink; frames counts
// each write and each Data read.
asio::awaitable<void> through_mux(std::uint16_t peer_port, std::uint16_t sink_port, std::uint64_t& frames) {
    cloak::TransportParams params;
    params.server_name = "localhost";
    params.trust = {tls::TrustMode::None, {}};
    // The same UUID string is passed to the peer in main(); value() throws if it fails to parse.
    params.uuid = crypto::parse_uuid(kUuid).value();
    auto t = co_await cloak::connect_transport(base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), peer_port),
                                               params);
    if (!t) throw std::runtime_error("connect: " + t.error().display());
    auto mux = mux::MuxConnection::start(std::move(*t), 8);
    if (!co_await mux->recv_control()) throw std::runtime_error("no caps");
    tqrdx::StreamOpen open;
    open.command = 1;
    open.target = tqrdx::TargetAddr::from_ip(base::IpAddr::v4({127, 0, 0, 1}), sink_port);
    auto stream = co_await mux->open_mux_stream(tqrdx::encode_stream_open(open).value());
    if (!stream) throw std::runtime_error("open: " + stream.error().display());
    auto up = [&]() -> asio::awaitable<void> {
        for (std::size_t left = g_bytes; left > 0;) {
            std::size_t n = std::min(left, kChunk);
            // A fresh buffer per write, so its allocation is part of the allocations-per-frame
            // figure.
            auto st = co_await stream->write(base::Bytes(n, 'y'));  // the payload buffer
            if (!st) throw std::runtime_error("mux write: " + st.error().display());
            left -= n;
            ++frames;
        }
        // The half-close lets the end of the stream reach the sink, which stops reading, just as
        // in the plain path.
        co_await stream->shutdown();
    };
    auto down = [&]() -> asio::awaitable<void> {
        std::size_t got = 0;
        for (;;) {
            auto r = co_await stream->read();
            // Any status other than Data ends reading; the byte check below separates a clean end
            // from a short one.
            if (r.status != mux::ReadStatus::Data) break;
            got += r.data.size();
            ++frames;
        }
        if (got != g_bytes) throw std::runtime_error(fmt::format("mux read {} bytes", got));
    };
    co_await (up() && down());
}

// The vector is taken by value, so the caller's order is kept. With an even count the upper middle
// wins: {1,2,3,4} gives index 2, which is 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// Flags are read in pairs, so a trailing flag with no value and any unknown flag are ignored. Each
// iteration runs plain and then mux, so run i of each forms a pair for the ratio.
int main(int argc, char** argv) {
    e2e::enter_private_network_namespace();
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--bytes") g_bytes = std::stoull(argv[i + 1]);
        if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    }
    Sink sink;
    e2e::ZelpPeer peer({"--uuid", kUuid});
    std::vector<Result> plain, muxed;
    for (int i = 0; i < runs; ++i) {
        plain.push_back(measure([&](std::uint64_t& f) { return plain_tcp(sink.port(), f); }));
        muxed.push_back(measure([&](std::uint64_t& f) { return through_mux(peer.port(), sink.port(), f); }));
    }
    // Both directions count: with the default 2^30 bytes this is 2 × 2^30 / 2^30 = 2.0 GiB.
    double gib_moved = 2.0 * static_cast<double>(g_bytes) / static_cast<double>(1 << 30);
    auto row = [&](const char* name, const std::vector<Result>& rs) {
        std::vector<double> mbps, cpu, allocs;
        for (const Result& r : rs) {
            // The rate uses decimal megabytes per direction: 2^30 bytes in 2 s gives 1,073,741,824
            // / 2 / 1e6 ≈ 536.9.
            mbps.push_back(static_cast<double>(g_bytes) / r.seconds / 1e6);
            cpu.push_back(r.cpu_seconds / gib_moved);
            allocs.push_back(r.allocations_per_frame);
        }
        std::printf("%-28s %14.0f %20.3f %20.2f\n", name, median(mbps), median(cpu), median(allocs));
    };
    std::printf("%zu bytes each way, median of %d runs\n", g_bytes, runs);
    std::printf("%-28s %14s %20s %20s\n", "path", "MB/s each way", "client CPU s/GiB", "allocations/frame");
    row("plain TCP (floor)", plain);
    row("mux over cloak via zelp-peer", muxed);
    // This takes the median of the per-run ratios, not the ratio of the medians. For example, run
    // times of 3 s mux against 2 s plain give 1.5.
    double ratio = median([&] {
        std::vector<double> v;
        for (std::size_t i = 0; i < plain.size(); ++i) v.push_back(muxed[i].seconds / plain[i].seconds);
        return v;
    }());
    std::printf("mux time / plain time (median of per-run ratios): %.2f\n", ratio);
    return 0;
}
