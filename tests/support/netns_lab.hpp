#pragma once
// Two network namespaces of the test's own, joined by a veth pair: "host" (the test process, moved into
// a fresh namespace) and "gateway" (a child process holding a second one). No namespace is named, so
// nothing is left behind and parallel test runs cannot collide; nothing of the machine's own network
// is touched.
//
//   host: lo, zh0 192.0.2.2/24, default via 192.0.2.1  <-veth->  gateway: zg0 192.0.2.1/24, lo
//   198.51.100.53/32

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/command.hpp"

namespace testing_support {

class NetnsLab {
  public:
    static constexpr const char* kHostVeth = "zh0";
    static constexpr const char* kGatewayVeth = "zg0";
    static constexpr const char* kHostAddress = "192.0.2.2";
    static constexpr const char* kGatewayAddress = "192.0.2.1";
    static constexpr const char* kServerAddress = "198.51.100.53";  // on the gateway's loopback

    NetnsLab() {
        // Isolation first: every later command runs in namespaces made here.
        if (::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
        require_only_loopback();
        host({"ip", "link", "set", "lo", "up"});
        start_gateway_holder();
        host({"ip", "link", "add", kHostVeth, "type", "veth", "peer", "name", kGatewayVeth});
        host({"ip", "link", "set", kGatewayVeth, "netns", std::to_string(holder_)});
        host({"ip", "addr", "add", std::string(kHostAddress) + "/24", "dev", kHostVeth});
        host({"ip", "link", "set", kHostVeth, "up"});
        gateway({"ip", "link", "set", "lo", "up"});
        gateway({"ip", "addr", "add", std::string(kServerAddress) + "/32", "dev", "lo"});
        gateway({"ip", "addr", "add", std::string(kGatewayAddress) + "/24", "dev", kGatewayVeth});
        gateway({"ip", "link", "set", kGatewayVeth, "up"});
        host({"ip", "route", "add", "default", "via", kGatewayAddress});
    }
    ~NetnsLab() {
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            int st;
            ::waitpid(holder_, &st, 0);
        }
    }
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // Runs a command in the host namespace; throws unless it exits 0. Its standard output.
    static std::string host(const std::vector<std::string>& argv) {
        auto out = zelp::platform::run_command(argv);
        if (!out) throw std::runtime_error(zelp::platform::command_text(argv) + ": " + out.error());
        if (out->exit_code != 0) {
            throw std::runtime_error(zelp::platform::command_text(argv) + ": exit " +
                                     std::to_string(out->exit_code) + ": " + out->stderr_text);
        }
        return out->stdout_text;
    }
    // The same in the gateway namespace.
    std::string gateway(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"nsenter", "--net=" + gateway_netns()});
        return host(argv);
    }
    std::string gateway_netns() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }

    // A UDP socket bound in the gateway namespace that nobody reads: a server that never answers.
    // The caller closes it.
    int gateway_udp_socket(const char* address, std::uint16_t port) const {
        int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int theirs = ::open(gateway_netns().c_str(), O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (own >= 0 && theirs >= 0 && ::setns(theirs, CLONE_NEWNET) == 0) {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &a.sin_addr);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(fd);
                fd = -1;
            }
            if (::setns(own, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
        }
        if (own >= 0) ::close(own);
        if (theirs >= 0) ::close(theirs);
        if (fd < 0) throw std::runtime_error("gateway socket not made");
        return fd;
    }

    // A TUN device made with iproute2, with an address and up (no carrier: nobody reads it).
    static void add_tun(const std::string& name, const std::string& cidr) {
        host({"ip", "tuntap", "add", "dev", name, "mode", "tun"});
        host({"ip", "addr", "add", cidr, "dev", name});
        host({"ip", "link", "set", name, "up"});
    }

    // `ip -j <family> route show`, parsed.
    static nlohmann::json routes(const char* family = "-4") {
        return nlohmann::json::parse(host({"ip", "-j", family, "route", "show"}));
    }
    // The device a packet to `address` leaves by.
    static std::string route_dev(const std::string& address) {
        auto j = nlohmann::json::parse(host({"ip", "-j", "route", "get", address}));
        return j.at(0).value("dev", "");
    }

  private:
    static void require_only_loopback() {
        struct if_nameindex* list = ::if_nameindex();
        if (list == nullptr) throw std::runtime_error("if_nameindex failed");
        bool isolated = true;
        for (auto* i = list; i->if_index != 0; ++i) isolated &= std::strcmp(i->if_name, "lo") == 0;
        ::if_freenameindex(list);
        if (!isolated) throw std::runtime_error("not in a private network namespace");
    }

    // A child that enters a new network namespace and waits to be killed.
    void start_gateway_holder() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        holder_ = ::fork();
        if (holder_ < 0) throw std::runtime_error("fork failed");
        if (holder_ == 0) {
            char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!::write(fds[1], &ok, 1);
            if (!ok) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char ok = 0;
        ssize_t n = ::read(fds[0], &ok, 1);
        ::close(fds[0]);
        if (n != 1 || !ok) throw std::runtime_error("gateway namespace not created");
    }

    pid_t holder_ = -1;  // holds the gateway namespace
};

}  // namespace testing_support
