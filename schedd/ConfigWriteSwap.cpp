#include "schedd/ConfigWriteSwap.h"

#include "config/QvConfigReadLock.h"

void ConfigWriteSwap::toWrite(const char* function) {
    Semaphore& lock = QvConfigReadLock::processLock();
    had_read_ = QvConfigReadLock::heldByThisThread(lock) > 0;
    if (had_read_) QvConfigReadLock::release(lock, function, __LINE__);
    QvConfigReadLock::write(lock, function, __LINE__);
    writing_ = true;
}

void ConfigWriteSwap::toRead(const char* function) {
    if (!writing_) return;
    Semaphore& lock = QvConfigReadLock::processLock();
    QvConfigReadLock::release(lock, function, __LINE__);
    writing_ = false;
    if (had_read_) QvConfigReadLock::read(lock, function, __LINE__);
    had_read_ = false;
}
