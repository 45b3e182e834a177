#pragma once
// The configuration lock held for reading for a scope, by the threads of
// the region manager that run outside a command handler (the timers, the
// heartbeat threads, the machines' local transactions, the outbound
// encoders that walk machine records). A reread rebuilds the machines'
// adapter lists under the write lock; this hold keeps it out while they are
// walked.
//
// Lock order: this hold first, then the region manager's own locks. A
// thread that holds the lock already (a command handler) takes nothing
// more: a second read behind a waiting writer would never be granted. The
// control token is given up while the lock is awaited, since its holders
// may need it to finish.
#include "config/QvConfigReadLock.h"
#include "thread/Thread.h"

class ConfigReadHold {
public:
    explicit ConfigReadHold(const char* function) : function_(function) {
        Semaphore& lock = QvConfigReadLock::processLock();
        if (QvConfigReadLock::heldByThisThread(lock) > 0) return;
        const bool token = Thread::hasControl();
        if (token) Thread::loseControl();
        QvConfigReadLock::read(lock, function_, __LINE__);
        if (token) Thread::gainControl();
        held_ = true;
    }
    ~ConfigReadHold() {
        if (held_) QvConfigReadLock::release(QvConfigReadLock::processLock(), function_, __LINE__);
    }
    ConfigReadHold(const ConfigReadHold&) = delete;
    ConfigReadHold& operator=(const ConfigReadHold&) = delete;

private:
    const char* function_;
    bool held_ = false;
};
