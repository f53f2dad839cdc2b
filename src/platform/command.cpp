/*
 * Spawns a program with standard input on /dev/null and standard output and error on two pipes,
 * reads both pipes until end of file, then reaps the child. Pipe owns the descriptors, so every
 * early return closes them. The write ends are closed in the parent before draining, because the
 * reads would otherwise never see end of file. A signal death is folded into the exit code as 128
 * plus the signal number.
 */
#include "platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

extern char** environ;

namespace zelp::platform {

namespace {

// Closes both ends of a pipe pair on every path out of run_command.
struct Pipe {
    // -1 marks an end that is already closed, so the destructor skips it.
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void close_write() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

// Reads both pipes until the child has closed them; a full pipe would otherwise stall the child.
void drain(int out_fd, int err_fd, CommandOutput& output) {
    struct pollfd polls[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        // Blocks with no timeout until either pipe is readable or hung up; EINTR restarts the
        // wait.
        int n = ::poll(polls, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // poll ignores negative descriptors and leaves their revents at 0, so a pipe marked
            // done is never read again.
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            ssize_t got = ::read(polls[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                polls[i].fd = -1;
                --open_count;
            }
        }
    }
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A waitpid failure other than EINTR gives 128, the same value as a status that is neither
        // an exit nor a signal.
        if (errno != EINTR) return 128;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a child killed by SIGKILL (9) reports 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

}  // namespace

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty()) text.push_back(' ');
        text += arg;
    }
    return text;
}

tl::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) return tl::unexpected(base::os_error_text(EINVAL));
    Pipe out, err;
    // The dup2 actions give the child copies on descriptors 1 and 2 without the close-on-exec
    // flag, so only those copies cross the exec.
    if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) {
        return tl::unexpected(base::os_error_text(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
    // The tool gets none of the client's sockets or files, whatever flags they were opened with.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The client ignores SIGPIPE, and ignored signals survive exec: give the tool the usual default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0] and returns its error number instead of setting
    // errno, which is why rc is the value turned into text.
    int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return tl::unexpected(base::os_error_text(rc));

    out.close_write();
    err.close_write();
    CommandOutput output;
    drain(out.fds[0], err.fds[0], output);
    // Reaping comes after draining because the child may be blocked writing to a full pipe until
    // the parent reads it.
    output.exit_code = wait_child(pid);
    return output;
}

}  // namespace zelp::platform
