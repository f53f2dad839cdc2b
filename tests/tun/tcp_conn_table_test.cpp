// The ingress loop's connection table, with a stand-in for a segment channel's sending side.

#include "tun/loop/tcp_conn_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zelp::tun {
namespace {

// Copies share all state through the shared_ptrs, since the table stores one copy and the test
// keeps another. Setting *task_alive false through either copy makes every copy look ended, and
// received gathers what was offered to any of them.
struct FakeSender {
    int id = 0;                                                       // which connection task
    std::shared_ptr<bool> task_alive = std::make_shared<bool>(true);  // the task's end
    std::shared_ptr<std::vector<int>> received = std::make_shared<std::vector<int>>();
};

using Table = TcpConnTable<FakeSender>;

const FourTuple kTuple{{0xC000020A, 40000}, {0xC6336407, 443}};

// Returns the callback that deliver applies to the stored sender. It returns false for an ended
// task, and otherwise records the segment and returns true; the Delivery results below follow from
// that value.
auto offer(int segment) {
    return [segment](FakeSender& s) {
        if (!*s.task_alive) return false;
        s.received->push_back(segment);
        return true;
    };
}

// remove hands back the stored sender so the caller can close it. A later insert under the same
// tuple then receives segment 10 alone, and the old sender receives nothing.
TEST(TcpConnTable, SecondSynReplacesTheFirstConnection) {
    Table table;
    table.insert(kTuple, FakeSender{1});
    auto old = table.remove(kTuple);  // the loop closes this one's channel
    ASSERT_TRUE(old);
    EXPECT_EQ(old->id, 1);
    FakeSender second{2};
    table.insert(kTuple, second);
    EXPECT_EQ(table.deliver(kTuple, offer(10)), Table::Delivery::Delivered);
    EXPECT_EQ(*second.received, std::vector<int>{10});
    EXPECT_TRUE(old->received->empty());
    EXPECT_EQ(table.size(), 1u);
}

TEST(TcpConnTable, SegmentsWithoutAnEntryAreDroppedAndAnEndedTaskLosesItsEntry) {
    Table table;
    EXPECT_EQ(table.deliver(kTuple, offer(1)), Table::Delivery::NoEntry);

    FakeSender task{1};
    table.insert(kTuple, task);
    EXPECT_EQ(table.deliver(kTuple, offer(1)), Table::Delivery::Delivered);
    *task.task_alive = false;
    // A false callback result both reports TaskEnded and drops the entry, which is why the next
    // delivery finds NoEntry and the size is 0.
    EXPECT_EQ(table.deliver(kTuple, offer(2)), Table::Delivery::TaskEnded);
    EXPECT_EQ(table.deliver(kTuple, offer(3)), Table::Delivery::NoEntry);
    EXPECT_EQ(*task.received, std::vector<int>{1});
    EXPECT_EQ(table.size(), 0u);
}

TEST(TcpConnTable, RstRemovesOnce) {
    Table table;
    table.insert(kTuple, FakeSender{1});
    EXPECT_TRUE(table.remove(kTuple));
    // A second remove of the same tuple finds nothing.
    EXPECT_FALSE(table.remove(kTuple));
    EXPECT_EQ(table.find(kTuple), nullptr);
}

TEST(TcpConnTable, EveryFieldOfTheTupleSeparatesConnections) {
    Table table;
    // Flipping the low bit of each of the four fields, plus swapping the ends, gives six distinct
    // keys. Ids 1 to 5 are inserted in order and checked in the same order, so each find must
    // return its own sender.
    FourTuple variants[] = {kTuple, kTuple, kTuple, kTuple, kTuple};
    variants[1].source.addr ^= 1;
    variants[2].source.port ^= 1;
    variants[3].destination.addr ^= 1;
    variants[4].destination.port ^= 1;
    // Swapping the ends is another connection too.
    FourTuple swapped{kTuple.destination, kTuple.source};
    int id = 0;
    for (const auto& t : variants) table.insert(t, FakeSender{++id});
    table.insert(swapped, FakeSender{++id});
    EXPECT_EQ(table.size(), 6u);
    id = 0;
    for (const auto& t : variants) {
        ASSERT_NE(table.find(t), nullptr);
        EXPECT_EQ(table.find(t)->id, ++id);
    }
}

}  // namespace
}  // namespace zelp::tun
