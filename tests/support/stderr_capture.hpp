#pragma once
// Test helpers around the process's standard error and environment.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
            while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                data_.append(buf, static_cast<std::size_t>(n));
                arrived_.notify_all();
            }
        });
    }
    // A test that failed before finish() (a requirement threw) still gets its standard error back,
    // and its failure reported instead of a terminate on the reader thread.
    ~StderrCapture() {
        if (reader_.joinable()) finish();
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Whether `text` has been written by the time `timeout` passes.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return data_.find(text) != std::string::npos; });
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
    std::mutex mutex_;                 // guards data_ while the reader runs
    std::condition_variable arrived_;  // signalled on every chunk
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
