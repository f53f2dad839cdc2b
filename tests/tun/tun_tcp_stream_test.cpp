// The handler's end of a TUN TCP connection over the two data channels, with the test playing the
// connection task: reads coalesce what is queued and never lose data before the end, writes wait for
// room and fail with broken pipe once the task has gone, and dropping the stream ends both directions.

#include "tun/stack/tun_tcp_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "support/run_coroutine.hpp"
#include "tun/task_side.hpp"

namespace zelp::tun {
namespace {

using testing_support::kEnd;
using testing_support::require;
using testing_support::TaskSide;

asio::awaitable<std::string> read_text(TunTcpStream& stream, std::size_t size) {
    std::vector<std::uint8_t> buf(size);
    std::size_t n = co_await stream.read(buf);
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

base::Bytes bytes(const std::string& text) {
    return base::Bytes(text.begin(), text.end());
}

// A write of `text`, its buffer built before the co_await (GCC 12: no temporary with a destructor
// inside a co_await expression).
asio::awaitable<std::error_code> write_text(TunTcpStream& stream, const char* text) {
    base::Bytes chunk = bytes(text);
    auto write = stream.write(std::move(chunk));
    co_return co_await std::move(write);
}

// Lets spawned coroutines run as far as they can without anything new arriving.
asio::awaitable<void> settle(asio::any_io_executor ex) {
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
}

template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::shared_ptr<std::optional<T>> into) {
    *into = co_await std::move(op);
}

// Runs `op` in the background; the returned slot fills when it completes.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::any_io_executor ex, asio::awaitable<T> op) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(ex, store(std::move(op), slot), asio::detached);
    return slot;
}

bool names_broken_pipe(const std::error_code& ec) {
    return base::os_error_text(ec).find("Broken pipe") != std::string::npos;
}

TEST(TunTcpStream, ReadsTakeEverythingQueuedAndDataBeforeTheEndIsNeverLost) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        TaskSide task(ex, kHandlerToAppChunks);
        TunTcpStream stream = task.stream();
        for (const char* chunk : {"abc", "defg", "hi"}) require(task.deliver(chunk), "queued");
        task.deliver_end();
        // One read spans chunk boundaries; the next takes the rest though the end follows it.
        EXPECT_EQ(co_await read_text(stream, 6), "abcdef");
        EXPECT_EQ(co_await read_text(stream, 100), "ghi");
        EXPECT_EQ(co_await read_text(stream, 100), "");
        EXPECT_EQ(co_await read_text(stream, 100), "");  // the end repeats
        base::Bytes after_end = co_await stream.read_message(100);
        EXPECT_TRUE(after_end.empty());

        // With nothing buffered a read waits, and then returns what came without waiting for more.
        TaskSide later(ex, kHandlerToAppChunks);
        TunTcpStream waiting = later.stream();
        auto got = spawn(ex, read_text(waiting, 100));
        co_await settle(ex);
        EXPECT_FALSE(got->has_value());
        require(later.deliver("late"), "queued");
        co_await settle(ex);
        EXPECT_EQ(got->value_or("<none>"), "late");

        // As messages: queued chunks gathered up to the limit; a lone chunk handed over as it is.
        for (const char* chunk : {"abc", "defg"}) require(later.deliver(chunk), "queued");
        base::Bytes first = co_await waiting.read_message(5);
        EXPECT_EQ(std::string(first.begin(), first.end()), "abcde");
        base::Bytes rest = co_await waiting.read_message(100);
        EXPECT_EQ(std::string(rest.begin(), rest.end()), "fg");
        base::Bytes lone = bytes("lone");
        const std::uint8_t* lone_data = lone.data();
        require(later.app_to_handler->try_send(std::error_code{}, std::move(lone)), "queued");
        base::Bytes same = co_await waiting.read_message(100);
        EXPECT_EQ(std::string(same.begin(), same.end()), "lone");
        EXPECT_EQ(same.data(), lone_data);  // not copied

        // The task gone without an end item (its channel closed) ends a waiting read.
        auto ended = spawn(ex, read_text(waiting, 100));
        co_await settle(ex);
        later.app_to_handler->close();
        later.app_to_handler->cancel();
        co_await settle(ex);
        EXPECT_EQ(ended->value_or("<none>"), "");
    });
}

TEST(TunTcpStream, WritesWaitForRoomAndFailWithBrokenPipeOnceTheTaskHasGone) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        TaskSide task(ex, 2);
        TunTcpStream stream = task.stream();
        EXPECT_FALSE(co_await write_text(stream, "a"));
        EXPECT_FALSE(co_await write_text(stream, ""));  // nothing queued for an empty write
        const std::string b = "b";
        EXPECT_FALSE(co_await stream.write(base::as_bytes(b)));

        // Full: the third write waits until the task takes one.
        auto third = spawn(ex, stream.write(bytes("c")));
        co_await settle(ex);
        EXPECT_FALSE(third->has_value());
        EXPECT_TRUE(task.handler_to_app->try_receive([](std::error_code, base::Bytes) {}));
        co_await settle(ex);
        require(third->has_value(), "third write done");
        EXPECT_FALSE(third->value());
        EXPECT_EQ(task.take_written(), (std::vector<std::string>{"b", "c"}));

        // The task goes while a write waits for room: that write and every later one fail.
        require(task.handler_to_app->try_send(std::error_code{}, bytes("x")) &&
                    task.handler_to_app->try_send(std::error_code{}, bytes("y")),
                "filled");
        auto stuck = spawn(ex, stream.write(bytes("d")));
        co_await settle(ex);
        EXPECT_FALSE(stuck->has_value());
        task.go_away();
        co_await settle(ex);
        require(stuck->has_value(), "stuck write done");
        EXPECT_TRUE(names_broken_pipe(stuck->value())) << stuck->value().message();
        std::error_code after = co_await write_text(stream, "e");
        EXPECT_TRUE(names_broken_pipe(after)) << after.message();
        std::error_code shut = co_await stream.shutdown();
        EXPECT_TRUE(names_broken_pipe(shut)) << shut.message();
    });
}

TEST(TunTcpStream, ShutdownQueuesOneEndAfterTheDataAndWaitsForRoom) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        TaskSide task(ex, 1);
        TunTcpStream stream = task.stream();
        EXPECT_FALSE(co_await write_text(stream, "a"));
        auto shut = spawn(ex, stream.shutdown());
        co_await settle(ex);
        EXPECT_FALSE(shut->has_value());
        EXPECT_EQ(task.take_written(1), std::vector<std::string>{"a"});
        co_await settle(ex);
        require(shut->has_value(), "shutdown done");
        EXPECT_FALSE(shut->value());
        EXPECT_FALSE(co_await stream.shutdown());  // again: nothing more queued
        EXPECT_TRUE(names_broken_pipe(co_await write_text(stream, "late")));
        EXPECT_EQ(task.take_written(), std::vector<std::string>{kEnd});
        {
            TunTcpStream gone = std::move(stream);  // dropped after its shutdown: no second end
        }
        EXPECT_TRUE(task.handler_to_app->is_open());
        EXPECT_TRUE(task.take_written().empty());
    });
}

TEST(TunTcpStream, DroppingTheStreamEndsBothDirections) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        {  // What was written still goes out, then the end; the application's data is refused from now on.
            TaskSide task(ex, kHandlerToAppChunks);
            std::optional<TunTcpStream> stream(task.stream());
            EXPECT_FALSE(co_await write_text(*stream, "last"));
            TunTcpStream moved = std::move(*stream);
            stream.reset();  // a moved-from stream ends nothing
            EXPECT_TRUE(task.app_to_handler->is_open());
            EXPECT_TRUE(task.take_written() == std::vector<std::string>{"last"});
            EXPECT_FALSE(co_await write_text(moved, "more"));
            { TunTcpStream dropped = std::move(moved); }
            EXPECT_EQ(task.take_written(), (std::vector<std::string>{"more", kEnd}));
            EXPECT_FALSE(task.deliver("unwanted"));
        }
        {  // A full queue cannot take the end item: it is never closed (a close would drop what it holds);
           // the end is marked and comes after the last chunk.
            TaskSide task(ex, 1);
            std::optional<TunTcpStream> stream(task.stream());
            EXPECT_FALSE(co_await write_text(*stream, "fills"));
            stream.reset();
            EXPECT_TRUE(task.handler_to_app->is_open());
            EXPECT_TRUE(task.handler_to_app->end_after_queue.load());
            EXPECT_EQ(task.take_written(), std::vector<std::string>{"fills"});
        }
        {  // An abort resets: the item when there is room, a close (read as a reset) when there is none.
            TaskSide task(ex, 4);
            TunTcpStream stream = task.stream();
            EXPECT_FALSE(co_await write_text(stream, "cut"));
            stream.abort();
            std::error_code end;
            int items = 0;
            while (task.handler_to_app->try_receive([&](std::error_code ec, base::Bytes) {
                end = ec;
                ++items;
            })) {
            }
            EXPECT_EQ(items, 2);
            EXPECT_EQ(end, std::error_code(asio::error::connection_reset));
            EXPECT_FALSE(task.app_to_handler->is_open());
        }
        {
            TaskSide task(ex, 1);
            TunTcpStream stream = task.stream();
            EXPECT_FALSE(co_await write_text(stream, "fills"));
            stream.abort();
            EXPECT_FALSE(task.handler_to_app->is_open());
            EXPECT_FALSE(task.handler_to_app->end_after_queue.load());
        }
    });
}

}  // namespace
}  // namespace zelp::tun
