#pragma once
// The steps on the configuration lock, with the traces every daemon prints
// for them (D_LOCK) and their lock-log records under "Configuration Lock"
// (D_LOCKLOG). Transactions hold the lock for reading; a reread holds it for
// writing. The lock itself is the process object's; these work on any
// Semaphore so that the process frame and tests share the one idiom.
//
//   CONFIG_WRITE_LOCK(lock);  CONFIG_READ_LOCK(lock);  CONFIG_RELEASE_LOCK(lock);
#include "thread/Semaphore.h"

class CommandTable;

class QvConfigReadLock {
public:
    static constexpr const char* LOCK_NAME = "Configuration Lock";

    static void write(Semaphore& lock, const char* function, int line);
    static void read(Semaphore& lock, const char* function, int line);
    static void release(Semaphore& lock, const char* function, int line);

    // The shutdown paths release "the configuration lock" without knowing
    // whether their thread took it; a release by a thread that holds nothing
    // must not free another thread's hold.
    static void releaseIfHeld(Semaphore& lock, const char* function, int line);
    static int heldByThisThread(const Semaphore& lock);

    // The one configuration lock of a daemon process.
    static Semaphore& processLock();

    // Every transaction of the table runs holding the process lock for
    // reading, so a reread (which takes it for writing) never runs beside
    // one. A transaction that swaps its hold for the write lock ends holding
    // the read lock again; one that gave it up (a shutdown) is not released
    // twice.
    static void holdForTransactions(CommandTable& table);
};

#define CONFIG_WRITE_LOCK(sem) QvConfigReadLock::write((sem), __PRETTY_FUNCTION__, __LINE__)
#define CONFIG_READ_LOCK(sem) QvConfigReadLock::read((sem), __PRETTY_FUNCTION__, __LINE__)
#define CONFIG_RELEASE_LOCK(sem) QvConfigReadLock::release((sem), __PRETTY_FUNCTION__, __LINE__)
#define CONFIG_RELEASE_IF_HELD(sem) QvConfigReadLock::releaseIfHeld((sem), __PRETTY_FUNCTION__, __LINE__)
