#include "schedd/ConfigWriteSwap.h"

#include "config/QvConfigReadLock.h"
#include "thread/Thread.h"

void ConfigWriteSwap::toWrite(const char* function) {
    Semaphore& lock = QvConfigReadLock::processLock();
    Thread::loseControl();
    had_read_ = QvConfigReadLock::heldByThisThread(lock) > 0;
    if (had_read_) QvConfigReadLock::release(lock, function, __LINE__);
    QvConfigReadLock::write(lock, function, __LINE__);
    writing_ = true;
    Thread::gainControl();
}

void ConfigWriteSwap::toRead(const char* function) {
    if (!writing_) return;
    Semaphore& lock = QvConfigReadLock::processLock();
    QvConfigReadLock::release(lock, function, __LINE__);
    writing_ = false;
    if (had_read_) {
        // Back to the read lock the caller came with, outside the token.
        Thread::loseControl();
        QvConfigReadLock::read(lock, function, __LINE__);
        Thread::gainControl();
    }
    had_read_ = false;
}
