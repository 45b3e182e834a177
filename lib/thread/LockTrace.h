#pragma once
// The lock trace idiom: every named lock step prints under D_LOCK with the
// caller's function and line, and is recorded by loglock under D_LOCKLOG.
//
//   WRITE_LOCK(sem, name);   READ_LOCK(sem, name);   RELEASE_LOCK(sem, name);
//
// sem is a Semaphore (an lvalue), name the lock's printable name (callers build
// names such as "messages lock in %s" into a buffer of QV_LOCK_NAME_SIZE).
#include "thread/Semaphore.h"

enum LockState { LOCK_REQUEST = 0, LOCK_REQ_XMOTE = 1, LOCK_HOLD = 2, LOCK_RELEASE = 3 };

// loglock modes.
constexpr int LOCKLOG_READ = 0;
constexpr int LOCKLOG_WRITE = 1;
constexpr int LOCKLOG_RELEASE = 2;
constexpr int LOCKLOG_TIMER_RELEASE = 18;  // release of an interval timer's synch semaphore

constexpr int QV_LOCK_NAME_SIZE = 128;

// Records one lock transition (printed under D_LOCKLOG).
void loglock(Semaphore* lock, LockState state, int mode, const char* function, int line, const char* name);

// The traced steps; use the macros, which supply the caller's place.
void lock_trace_write(Semaphore& lock, const char* name, const char* function, int line);
void lock_trace_read(Semaphore& lock, const char* name, const char* function, int line);
void lock_trace_release(Semaphore& lock, const char* name, const char* function, int line,
                        int mode = LOCKLOG_RELEASE);

#define WRITE_LOCK(sem, name) lock_trace_write((sem), (name), __PRETTY_FUNCTION__, __LINE__)
#define READ_LOCK(sem, name) lock_trace_read((sem), (name), __PRETTY_FUNCTION__, __LINE__)
#define RELEASE_LOCK(sem, name) lock_trace_release((sem), (name), __PRETTY_FUNCTION__, __LINE__)
