/*
 * Builds a two-namespace network for TUN tests and runs the peer and client across it. A child
 * started with `unshare -n` holds the gateway namespace open, and a veth pair links it to this
 * process's namespace. The peer then starts inside the gateway namespace with its own hosts file,
 * and the client starts here from a generated config. The constructor keeps this order and waits
 * for each stage's readiness line, throwing with the captured output if one is missing. The
 * destructor stops the client first and the gateway last.
 */
#include "e2e/tun_topology.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zelp::e2e {

namespace {

constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The placeholders are filled in argument order: the peer address and port, the UUID,
// split_direct, then the direct, blocked and blocked-name targets. Doubled braces produce literal
// TOML inline-table braces.
std::string client_config(const TunTopologyOptions& o) {
    return fmt::format(
        "default_upstream = \"a\"\n"
        "[[upstreams]]\nid = \"a\"\nserver = \"{}:{}\"\nsni = \"localhost\"\nuuid = \"{}\"\n"
        "[dns]\nlisten = \"127.0.0.1:53\"\n"
        "[tun]\nenabled = true\ninterface_name = \"zt0\"\nsplit_direct = {}\n"
        "[routing]\ndefault_action = {{ kind = \"proxy\", upstream = \"a\" }}\n"
        "[[routing.rules]]\nmatch_cidr = [\"{}/32\"]\naction = {{ kind = \"direct\" }}\n"
        "[[routing.rules]]\nmatch_cidr = [\"{}/32\"]\naction = {{ kind = \"block\" }}\n"
        "[[routing.rules]]\nmatch_domain_exact = [\"{}\"]\naction = {{ kind = \"block\" }}\n",
        TunTopology::kPeerAddress, TunTopology::kPeerPort, kUuid, o.split_direct ? "true" : "false",
        TunTopology::kDirectOrigin, TunTopology::kBlockedOrigin, TunTopology::kBlockedName);
}

// A line already read, or the next one that matches.
bool seen_or_wait(ChildProcess& p, const std::function<bool(std::string_view)>& match,
                  Clock::duration timeout) {
    // Start-up lines can arrive in any order, so a line may already have been read while waiting
    // for an earlier one. The lines seen so far are checked before waiting.
    const auto& lines = p.lines();
    if (std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return match(l); })) return true;
    return p.wait_for_line(match, timeout).has_value();
}

// The `default` setting applies only to interfaces created afterwards. Calling it before the veth
// pair exists covers both of its ends.
void disable_ipv6() {
    // Only the IPv4 traffic under test on the new links (loopback keeps IPv6 for the client's blackholes).
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
}

}  // namespace

std::string TunTopology::must(const std::string& command) {
    // Merging stderr into stdout puts the command's own error text into the thrown message.
    ShellResult r = run_shell(command + " 2>&1");
    if (r.status != 0) throw std::runtime_error(fmt::format("`{}` failed: {}", command, r.out));
    return r.out;
}

std::string TunTopology::in_gateway(const std::string& command) const {
    // `nsenter -n` joins the network namespace of the sleeping gateway process. This works only
    // while that process is alive.
    return fmt::format("nsenter -t {} -n {}", gateway_->pid(), command);
}

ChildProcess& TunTopology::start_in_gateway(const std::vector<std::string>& argv) {
    SpawnOptions o;
    o.argv = {"nsenter", "-t", std::to_string(gateway_->pid()), "-n"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    // The returned reference stays valid even when `others_` grows, because each process lives
    // behind its own unique_ptr.
    others_.push_back(std::make_unique<ChildProcess>(std::move(o)));
    return *others_.back();
}

void TunTopology::wait_for_gateway_listener(int port) const {
    // `-H` drops the header, so any output at all means a listener on that TCP port.
    const std::string probe = in_gateway(fmt::format("ss -Hltn sport = :{}", port));
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        if (!run_shell(probe).out.empty()) return;
    }
    throw std::runtime_error(fmt::format("nothing listens on port {} in the gateway namespace", port));
}

TunTopology::TunTopology(TunTopologyOptions options) {
    disable_ipv6();
    // A namespace of its own for the far side; our child, so it goes when we do.
    SpawnOptions g;
    // "ready" is printed before `exec`, so seeing it proves the namespace exists. `sleep` then
    // keeps the namespace alive.
    g.argv = {"unshare", "-n", "sh", "-c", "echo ready >&2; exec sleep 1000000"};
    gateway_ = std::make_unique<ChildProcess>(std::move(g));
    if (!gateway_->wait_for_line("ready", 10s)) throw std::runtime_error("gateway namespace did not start");

    // The physical network: a veth pair across the two namespaces.
    run_shell("ip link del zh0 2>/dev/null");  // a previous topology's, if its namespace is still going away
    // `zg0` moves into the gateway namespace and `zh0` stays here. Every later address and route
    // depends on this pair.
    must("ip link add zh0 type veth peer name zg0");
    must(fmt::format("ip link set zg0 netns {}", gateway_->pid()));
    must("ip addr add 192.0.2.2/24 dev zh0 && ip link set zh0 up && ip route add default via 192.0.2.1");
    // The peer's address goes on `zg0`. The origin addresses go on the gateway's loopback, so they
    // are reachable only by routing through 192.0.2.1.
    must(in_gateway(
        fmt::format("sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; ip link set lo up && "
                    "ip addr add 192.0.2.1/24 dev zg0 && ip addr add {}/32 dev zg0 && ip link set zg0 up && "
                    "ip addr add {}/32 dev lo && ip addr add {}/32 dev lo'",
                    kPeerAddress, kProxiedOrigin, kDirectOrigin)));

    // The peer, with a hosts file of its own for the names it resolves.
    auto hosts =
        dir_.write("hosts", fmt::format("127.0.0.1 localhost\n{} {}\n", kProxiedOrigin, kOriginName));
    SpawnOptions p;
    // Inside `sh -c`, `$0` is the hosts path and `$@` is the peer command. The bind mount happens
    // in a private mount namespace, so this process's /etc/hosts is untouched.
    p.argv = {"nsenter",
              "-t",
              std::to_string(gateway_->pid()),
              "-n",
              "unshare",
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
              hosts.string(),
              peer_binary().string(),
              "--listen",
              fmt::format("{}:{}", kPeerAddress, kPeerPort),
              "--uuid",
              kUuid};
    peer_ = std::make_unique<ChildProcess>(std::move(p));
    const std::string listening = fmt::format("zelp-peer listening on {}:{}", kPeerAddress, kPeerPort);
    if (!peer_->wait_for_line([&](std::string_view l) { return l.starts_with(listening); }, 10s)) {
        throw std::runtime_error("zelp-peer did not start: " + testing_lines(peer_->lines()));
    }

    // The config path is relative; it resolves because the client's cwd is set to `dir_`.
    dir_.write("c.toml", client_config(options));
    SpawnOptions c;
    c.argv = {client_binary().string(), "--config", "c.toml"};
    if (std::getenv("ZELP_E2E_GDB") != nullptr) {
        // The extra "sh" becomes `$0`, so `$@` starts at the client binary. `1>&2` sends gdb's
        // backtraces to the stream whose lines are collected.
        c.argv = {"sh",
                  "-c",
                  "exec gdb -q -batch -ex run -ex 'thread apply all bt 25' --args \"$@\" 1>&2",
                  "sh",
                  client_binary().string(),
                  "--config",
                  "c.toml"};
    }
    c.cwd = dir_.path();
    if (options.verbose_routes) c.env.emplace_back("ZELP_VERBOSE_ROUTES", "1");
    client_ = std::make_unique<ChildProcess>(std::move(c));
    // Device, routes and the inbound come up side by side: the lines may come in any order.
    for (const auto& [what, match] :
         std::vector<std::pair<const char*, std::function<bool(std::string_view)>>>{
             {"device",
              [](std::string_view l) { return l == "zelp-tun: Vantrel adapter `zt0` active (MTU 1420)"; }},
             {"routes",
              [](std::string_view l) { return l == "zelp-tun: routes applied (gateway 192.0.2.1)"; }},
             {"serving", [](std::string_view l) { return l.starts_with(kServingLinePrefix); }},
         }) {
        // Each stage gets its own 20 s wait, and the error names the stage that never appeared.
        if (!seen_or_wait(*client_, match, 20s)) {
            throw std::runtime_error(
                fmt::format("client start-up ({}): {}", what, testing_lines(client_->lines())));
        }
    }
}

TunTopology::~TunTopology() {
    // The client first, so that its device and routes go before the network under them.
    client_.reset();
    others_.clear();
    peer_.reset();
    // Deletes the veth and the IPv6 blackhole routes the client adds. Errors are discarded because
    // either may already be gone.
    run_shell(
        "ip link del zh0 2>/dev/null; ip -6 route del blackhole ::/1 2>/dev/null; "
        "ip -6 route del blackhole 8000::/1 2>/dev/null");
    // Reset last, since its process is what holds the gateway namespace open.
    gateway_.reset();
}

std::string testing_lines(const std::vector<std::string>& lines) {
    std::string out;
    // Each line gets a leading newline and two-space indent; an empty list yields an empty string.
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

}  // namespace zelp::e2e
