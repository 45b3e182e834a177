// A reconfiguration holds the configuration write lock for its whole length;
// the control transactions that exchange their read hold for the write lock
// (drain, resume, flush and the manager notices) must never deadlock with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "config/QvConfigReadLock.h"
#include "schedd/CMnotifyInboundTransaction.h"
#include "schedd/DrainInboundTransaction.h"
#include "schedd/FlushInboundTransaction.h"
#include "schedd/RESDnotifyInboundTransaction.h"
#include "schedd/ResumeInboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"

namespace {

// Runs one control transaction the way a connection's thread does: holding
// the configuration lock for reading.
template <class T>
void runControl(const char* host) {
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        string h(host);
        out.route(h);
        out.endofrecord(TRUE);
    }
    {
        QvStream in(&d, XDR_DECODE);
        T* t = new T(in, nullptr);
        t->get_ref(nullptr);
        CONFIG_READ_LOCK(QvConfigReadLock::processLock());
        t->reExecute();
        // As the command driver does after every run.
        Thread::loseControl();
        CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
        t->rel_ref(nullptr);
        in.setDirection(XDR_FREE);
        in.route(&d);
    }
}

TEST(ReconfigLock, SighupAndLockSwappingTransactionsNeverDeadlock) {
    char tmpl[] = "/tmp/schedd-reconfig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    RkDaemon::dumpDirectory = tmpl;
    RkDaemon d;
    constexpr int Rounds = 150;
    std::atomic<bool> stop{false};
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) d.handleSighup();
            stop = true;
        });
        threads.emplace_back([&] {
            while (!stop) {
                runControl<DrainInboundTransaction>("");
                runControl<ResumeInboundTransaction>("");
            }
        });
        threads.emplace_back([&] {
            while (!stop) runControl<FlushInboundTransaction>("");
        });
        threads.emplace_back([&] {
            while (!stop) {
                runControl<CMnotifyInboundTransaction>("cm-new.test");
                runControl<RESDnotifyInboundTransaction>("rm-new.test");
            }
        });
        for (std::thread& t : threads) t.join();
    });
    if (work.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "reconfiguration and control transactions deadlocked";
        std::_Exit(1);
    }
    EXPECT_EQ(d.numberOfNetworks(), -1);
    // Every hold was given back: the lock is free for a writer.
    EXPECT_EQ(QvConfigReadLock::heldByThisThread(QvConfigReadLock::processLock()), 0);
    CONFIG_WRITE_LOCK(QvConfigReadLock::processLock());
    CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
    EXPECT_TRUE(std::filesystem::exists(std::string(tmpl) + "/SCHEDD.QvStep"));
    RkDaemon::dumpDirectory = string();
    std::filesystem::remove_all(tmpl);
}

TEST(ReconfigLock, ShutdownReleaseOfALockNotHeldDoesNothing) {
    Semaphore& lock = QvConfigReadLock::processLock();
    std::thread reader([&] {
        CONFIG_READ_LOCK(lock);
        // This thread holds nothing else: the release below must not free
        // the reader's hold.
        std::thread other([&] { CONFIG_RELEASE_IF_HELD(lock); });
        other.join();
        EXPECT_EQ(lock.sharedCount(), 1);
        CONFIG_RELEASE_LOCK(lock);
    });
    reader.join();
    EXPECT_EQ(lock.sharedCount(), 0);
}

}  // namespace
