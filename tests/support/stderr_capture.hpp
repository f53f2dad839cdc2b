#pragma once
// Test helpers around the process's standard error and environment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

// Points fd 2 at a pipe for the fixture's lifetime and collects what arrives.
class StderrCapture {
public:
    StderrCapture() {
        saved_ = ::dup(STDERR_FILENO);
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_fd_ = fds[0];
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) data_.append(buf, static_cast<std::size_t>(n));
        });
    }
    // Restores fd 2 and returns everything written meanwhile.
    std::string finish() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        reader_.join();
        ::close(read_fd_);
        return data_;
    }

private:
    int saved_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    std::string data_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace testing_support
