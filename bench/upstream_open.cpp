// Upstream open operations against the reference server (in a private network namespace):
//  1. open_stream on a warm pool, one at a time: microseconds from the call to the OPEN frame queued
//     (no network exchange on that path), median and p99 over 10,000 opens;
//  2. 1,000 streams opened and closed by 50 concurrent tasks on one upstream with the default pool
//     settings (4 sessions × 8 streams): wall time and opens per second.
// Usage: upstream_open [--opens N]

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>

#include "e2e/harness.hpp"
#include "upstream/open_stream.hpp"

namespace {

using namespace zelp;
using Clock = std::chrono::steady_clock;
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

tqrdx::StreamOpen tcp_to(std::uint16_t port) {
    tqrdx::StreamOpen open;
    open.command = 1;
    open.target = tqrdx::TargetAddr::from_ip(base::IpAddr::v4({127, 0, 0, 1}), port);
    return open;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    e2e::enter_private_network_namespace();
    int opens = 10'000;
    if (argc == 3 && std::string_view(argv[1]) == "--opens") opens = std::stoi(argv[2]);
    e2e::ZelpPeer peer({"--uuid", kUuid, "--max-streams", "1000"});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);

    asio::io_context io(1);  // before the clients: pooled connections must not outlive it
    auto cfg = std::make_shared<config::ValidatedConfig>();
    config::UpstreamConfig u;
    u.id = "a";
    u.server = "127.0.0.1:" + std::to_string(peer.port());
    u.sni = "localhost";
    u.uuid = kUuid;
    u.pinned_addrs = {base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), peer.port())};
    cfg->settings.upstreams = {u};
    cfg->default_upstream = "a";
    auto counters = std::make_shared<base::TransportCounters>();
    upstream::UpstreamClientMap clients;
    clients.emplace("a", std::make_shared<upstream::UpstreamClient>(u, cfg, counters));

    std::vector<double> micros;
    double burst_seconds = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto& client = *clients.at("a");
            auto warm = co_await upstream::connect_session(client);
            if (!warm) throw std::runtime_error(warm.error());
            client.pool().push_back(*warm);
            for (int i = 0; i < opens; ++i) {
                auto t0 = Clock::now();
                auto s = co_await upstream::open_stream(clients, *cfg, "bench", "a", tcp_to(target_port));
                auto t1 = Clock::now();
                if (!s) throw std::runtime_error(s.error());
                micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }  // each stream is dropped at once (an RST is queued)

            // 50 tasks × 20 streams, each opened, written once, shut down and dropped.
            auto start = Clock::now();
            int done = 0;
            for (int t = 0; t < 50; ++t) {
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [&]() -> asio::awaitable<void> {
                        for (int i = 0; i < 20; ++i) {
                            auto s = co_await upstream::open_stream(clients, *cfg, "bench", "a",
                                                                    tcp_to(target_port));
                            if (!s) throw std::runtime_error(s.error());
                            co_await s->stream.write(base::as_bytes("x"));
                            co_await s->stream.shutdown();
                        }
                        ++done;
                    },
                    asio::detached);
            }
            asio::steady_timer poll(co_await asio::this_coro::executor);
            while (done < 50) {
                poll.expires_after(std::chrono::milliseconds(1));
                co_await poll.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            burst_seconds = std::chrono::duration<double>(Clock::now() - start).count();
            io.stop();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    ::close(target);
    std::printf("open_stream on a warm pool, %d opens: median %.1f us, p99 %.1f us\n", opens,
                percentile(micros, 0.5), percentile(micros, 0.99));
    std::printf("1000 streams by 50 tasks on one upstream: %.3f s (%.0f opens/s)\n", burst_seconds,
                1000 / burst_seconds);
    return 0;
}
