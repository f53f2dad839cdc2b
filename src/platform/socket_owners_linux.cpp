// Linux: the socket's inode from the kernel's socket diagnostics, the process from the descriptors
// under /proc/<pid>/fd, the name from /proc/<pid>/comm (or the executable's base name when comm may
// have been cut to 15 bytes).

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "platform/sock_diag.hpp"
#include "platform/socket_owners.hpp"

namespace zelp::platform {

namespace {

constexpr std::size_t kCommBytes = 15;  // the kernel keeps at most this much of a process name

std::optional<std::uint32_t> pid_of_entry(const char* name) {
    std::uint32_t pid = 0;
    std::string_view n(name);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    if (ec != std::errc() || end != n.data() + n.size() || n.empty()) return std::nullopt;
    return pid;
}

// The descriptor of the process that is the socket whose link text is `link`. A process we may not
// look into (another user's, without the privilege) or one that has gone answers nothing.
std::optional<int> fd_of_socket(int proc_dir, std::uint32_t pid, std::string_view link) {
    int fd_dir = ::openat(proc_dir, fmt::format("{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd_dir);
    if (dir == nullptr) {
        ::close(fd_dir);
        return std::nullopt;
    }
    std::optional<int> found;
    char buf[64];
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, buf, sizeof buf);
        if (n == static_cast<ssize_t>(link.size()) && std::memcmp(buf, link.data(), link.size()) == 0) {
            found = std::atoi(e->d_name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Whether descriptor `fd` of process `pid` still is the socket.
bool still_holds(std::uint32_t pid, int fd, std::string_view link) {
    char buf[64];
    ssize_t n = ::readlink(fmt::format("/proc/{}/fd/{}", pid, fd).c_str(), buf, sizeof buf);
    return n == static_cast<ssize_t>(link.size()) && std::memcmp(buf, link.data(), link.size()) == 0;
}

struct Holder {
    std::uint32_t pid;
    int fd;
};

// Every process in /proc, the socket owner's first: that is nearly always where the socket is, and
// the rest are still searched for one passed to another user.
std::optional<Holder> walk_processes(std::string_view link, std::uint32_t uid) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<Holder> result;
    std::vector<std::uint32_t> others;
    while (dirent* e = ::readdir(proc)) {
        auto pid = pid_of_entry(e->d_name);
        if (!pid) continue;
        struct stat st {};
        if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0) continue;
        if (st.st_uid != uid) {
            others.push_back(*pid);
        } else if (auto fd = fd_of_socket(::dirfd(proc), *pid, link)) {
            result = Holder{*pid, *fd};
            break;
        }
    }
    for (std::size_t i = 0; !result && i < others.size(); ++i) {
        if (auto fd = fd_of_socket(::dirfd(proc), others[i], link)) result = Holder{others[i], *fd};
    }
    ::closedir(proc);
    return result;
}

std::optional<std::string> read_comm(std::uint32_t pid) {
    auto text = base::read_whole_file(fmt::format("/proc/{}/comm", pid), 4096);
    if (!text) return std::nullopt;
    std::string name = std::move(*text);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::optional<std::string> executable_base_name(std::uint32_t pid) {
    char buf[4096];
    ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
    std::string_view path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced or removed since exec
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.empty()) return std::nullopt;
    return std::string(path);
}

class LinuxSocketOwners final : public SocketOwners {
  public:
    std::optional<std::uint32_t> owner_pid(const base::SocketAddr& local) override {
        for (std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
            auto sockets = sockets_bound_to(protocol, local);
            if (!sockets) return std::nullopt;
            for (const DiagSocket& s : *sockets) {
                // A socket without an inode (TIME_WAIT, not yet accepted) belongs to no process: it is
                // passed over, so a live socket on the same address still answers. The first live
                // entry decides, and a TCP answer needs no look at the UDP table.
                if (s.inode != 0) return pid_holding(s.inode, s.uid);
            }
        }
        return std::nullopt;
    }

    std::string process_name(std::uint32_t pid) override {
        auto comm = read_comm(pid);
        if (!comm) return {};
        std::string name = std::move(*comm);
        // comm may be cut at 15 bytes; the executable's name completes it, unless it is another
        // program altogether (a loader or interpreter running the named one).
        if (name.size() >= kCommBytes) {
            if (auto exe = executable_base_name(pid); exe && exe->starts_with(name)) name = std::move(*exe);
        }
        return base::utf8_lossy(name);
    }

  private:
    static constexpr std::size_t kKnownSockets = 4096;
    static constexpr std::size_t kRecentOwners = 8;

    // A flow asks again whenever its cached answer expires, so where a socket was found last is
    // checked first (one readlink), then the processes that owned recent sockets (a game opens its
    // new sockets in the same process), and only then every process.
    std::optional<std::uint32_t> pid_holding(std::uint64_t inode, std::uint32_t uid) {
        std::string link = fmt::format("socket:[{}]", inode);
        std::optional<Holder> known;
        std::vector<std::uint32_t> recent;
        {
            std::lock_guard lock(mutex_);
            if (auto it = known_.find(inode); it != known_.end()) known = it->second;
            recent = recent_pids_;
        }
        if (known && still_holds(known->pid, known->fd, link)) return known->pid;

        std::optional<Holder> found;
        int proc_dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc_dir >= 0) {
            for (std::uint32_t pid : recent) {
                if (auto fd = fd_of_socket(proc_dir, pid, link)) {
                    found = Holder{pid, *fd};
                    break;
                }
            }
            ::close(proc_dir);
        }
        if (!found) found = walk_processes(link, uid);
        if (!found) return std::nullopt;

        std::lock_guard lock(mutex_);
        if (known_.size() >= kKnownSockets) known_.clear();
        known_.insert_or_assign(inode, *found);
        std::erase(recent_pids_, found->pid);
        recent_pids_.insert(recent_pids_.begin(), found->pid);
        if (recent_pids_.size() > kRecentOwners) recent_pids_.pop_back();
        return found->pid;
    }

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Holder> known_;  // socket inode -> where it was last seen
    std::vector<std::uint32_t> recent_pids_;           // owners of recent answers, newest first
};

}  // namespace

std::unique_ptr<SocketOwners> make_system_socket_owners() {
    return std::make_unique<LinuxSocketOwners>();
}

}  // namespace zelp::platform
