#pragma once
// The connection task's ends of a TUN TCP connection's two data channels, played by a test: it queues
// the application's data and its end, takes what the handler wrote, and goes away as the task does.

#include <asio/error.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tun/stack/tun_tcp_stream.hpp"

namespace testing_support {

inline constexpr const char* kEnd = "<end>";

struct TaskSide {
    TaskSide(asio::any_io_executor ex, std::size_t from_capacity)
        : app_to_handler(std::make_shared<zelp::tun::DataChannel>(ex, zelp::tun::kAppToHandlerChunks)),
          handler_to_app(std::make_shared<zelp::tun::DataChannel>(ex, from_capacity)) {}

    zelp::tun::TunTcpStream stream() { return zelp::tun::TunTcpStream(app_to_handler, handler_to_app); }

    // Counted as the task counts it, so the stream's reads give back exactly what was added.
    bool deliver(const std::string& text) {
        if (!app_to_handler->try_send(std::error_code{}, zelp::base::Bytes(text.begin(), text.end())))
            return false;
        app_to_handler->queued_bytes += text.size();
        app_to_handler->queued_chunks += 1;
        return true;
    }
    void deliver_end() {
        if (!app_to_handler->try_send(asio::error::eof, zelp::base::Bytes{}))
            throw std::runtime_error("end not queued");
    }
    // What the task does when it ends: its receiving side goes.
    void go_away() {
        handler_to_app->close();
        handler_to_app->cancel();
    }
    // Everything the handler has written so far (at most `limit` items), the end item as kEnd.
    std::vector<std::string> take_written(std::size_t limit = SIZE_MAX) {
        std::vector<std::string> out;
        while (
            out.size() < limit && handler_to_app->try_receive([&](std::error_code ec, zelp::base::Bytes b) {
                out.push_back(ec == asio::error::eof ? std::string(kEnd) : std::string(b.begin(), b.end()));
            })) {
        }
        return out;
    }

    std::shared_ptr<zelp::tun::DataChannel> app_to_handler;
    std::shared_ptr<zelp::tun::DataChannel> handler_to_app;
};

}  // namespace testing_support
