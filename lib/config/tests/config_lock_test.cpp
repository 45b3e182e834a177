// The owner-checked release of the configuration lock, and the read hold
// around a command table's transactions.
#include "config/QvConfigReadLock.h"

#include <gtest/gtest.h>

#include "fwork/CommandTable.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"

#include <thread>

TEST(ConfigLock, ReleaseIfHeldFreesOnlyTheCallersHold) {
    Semaphore lock(1, 0);
    CONFIG_READ_LOCK(lock);
    EXPECT_EQ(QvConfigReadLock::heldByThisThread(lock), 1);

    // Another thread that holds nothing releases nothing.
    std::thread other([&] {
        EXPECT_EQ(QvConfigReadLock::heldByThisThread(lock), 0);
        CONFIG_RELEASE_IF_HELD(lock);
    });
    other.join();
    EXPECT_EQ(lock.sharedCount(), 1);

    CONFIG_RELEASE_IF_HELD(lock);
    EXPECT_EQ(QvConfigReadLock::heldByThisThread(lock), 0);
    EXPECT_TRUE(lock.unlocked());
    CONFIG_RELEASE_IF_HELD(lock);  // a second one does nothing
    EXPECT_TRUE(lock.unlocked());

    CONFIG_WRITE_LOCK(lock);
    EXPECT_TRUE(lock.lockedExclusive());
    CONFIG_RELEASE_IF_HELD(lock);
    EXPECT_TRUE(lock.unlocked());
}

TEST(ConfigLock, OneProcessLock) {
    EXPECT_EQ(&QvConfigReadLock::processLock(), &QvConfigReadLock::processLock());
}

namespace {
int seen_hold = -1;
Semaphore& process() { return QvConfigReadLock::processLock(); }
int notes_hold(QvStream&, Machine*, void*) {
    seen_hold = QvConfigReadLock::heldByThisThread(process());
    return 1;
}
// What a configuration change does from a transaction: read -> write -> read.
int swaps_for_write(QvStream& s, Machine* m, void* p) {
    CONFIG_RELEASE_LOCK(process());
    CONFIG_WRITE_LOCK(process());
    CONFIG_RELEASE_LOCK(process());
    CONFIG_READ_LOCK(process());
    return notes_hold(s, m, p);
}
// What a shutdown does from a transaction: it gives up its own hold.
int gives_up(QvStream& s, Machine* m, void* p) {
    notes_hold(s, m, p);
    CONFIG_RELEASE_IF_HELD(process());
    return 1;
}
}  // namespace

TEST(ConfigLock, TransactionsOfATableRunUnderTheReadHoldAndEndWithNone) {
    struct Row {
        const char* what;
        CommandHandler run;
    } rows[] = {{"reads", notes_hold}, {"swaps for the write lock", swaps_for_write}, {"gives its hold up", gives_up}};
    datum empty;
    QvStream s(&empty, XDR_DECODE);
    CommandTable t(4);
    QvConfigReadLock::holdForTransactions(t);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        t.initCmd(1, r.what, r.run);
        seen_hold = -1;
        std::thread worker([&] {
            EXPECT_EQ(t.execute(1, s, nullptr, nullptr), 1);
            EXPECT_EQ(QvConfigReadLock::heldByThisThread(process()), 0);
        });
        worker.join();
        EXPECT_EQ(seen_hold, 1);
        // Released once: nobody holds the lock.
        EXPECT_TRUE(process().unlocked());
    }
    // A table without the rule takes nothing.
    CommandTable plain(4);
    plain.initCmd(1, "reads", notes_hold);
    EXPECT_EQ(plain.execute(1, s, nullptr, nullptr), 1);
    EXPECT_EQ(seen_hold, 0);
}
