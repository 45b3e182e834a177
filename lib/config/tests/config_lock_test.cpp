// The owner-checked release of the configuration lock.
#include "config/QvConfigReadLock.h"

#include <gtest/gtest.h>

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
