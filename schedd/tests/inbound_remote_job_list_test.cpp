// Arrivals of one job id from another cluster take turns: the second waits
// until the first's entry is gone, whichever way the first ended; other ids
// never wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "schedd/InboundRemoteJobList.h"

namespace {

bool eventually(const std::function<bool()>& f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(InboundRemoteJobList, TheSecondArrivalOfAnIdWaitsForTheFirst) {
    InboundRemoteJobList::init();
    auto first = std::make_unique<InboundRemoteJobList>(string("alpha1.5"));
    {
        // Another id goes in at once.
        InboundRemoteJobList other(string("alpha1.6"));
        EXPECT_TRUE(InboundRemoteJobList::holds(string("alpha1.6")));
    }
    EXPECT_FALSE(InboundRemoteJobList::holds(string("alpha1.6")));
    EXPECT_FALSE(InboundRemoteJobList::tryAddJob(string("alpha1.5")));

    std::atomic<bool> started{false}, entered{false};
    std::thread second([&] {
        started = true;
        InboundRemoteJobList e(string("alpha1.5"));
        entered = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // While the first holds the id, the second cannot have entered.
    EXPECT_FALSE(entered.load());
    first.reset();
    EXPECT_TRUE(eventually([&] { return entered.load(); }));
    second.join();
    EXPECT_FALSE(InboundRemoteJobList::holds(string("alpha1.5")));
}

TEST(InboundRemoteJobList, AnArrivalThatFailsFreesItsId) {
    InboundRemoteJobList::init();
    // A failure that leaves the arrival by an exception, and one by an
    // early return, both free the id.
    try {
        InboundRemoteJobList e(string("alpha1.7"));
        throw std::runtime_error("the sender stalled");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(InboundRemoteJobList::holds(string("alpha1.7")));
    auto arrival = [](bool fail) {
        InboundRemoteJobList e(string("alpha1.7"));
        if (fail) return 0;
        return 1;
    };
    EXPECT_EQ(arrival(true), 0);
    EXPECT_FALSE(InboundRemoteJobList::holds(string("alpha1.7")));
    EXPECT_TRUE(InboundRemoteJobList::tryAddJob(string("alpha1.7")));
    EXPECT_EQ(InboundRemoteJobList::removeJob(string("alpha1.7")), 1);
    EXPECT_FALSE(InboundRemoteJobList::holds(string("alpha1.7")));
}

}  // namespace
