#pragma once
// A plain (non-recursive) mutex; Condition waits with one.
class MutexInternal;

class Mutex {
public:
    Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    virtual ~Mutex();

    // Both do nothing once the implementation is gone.
    void lock();
    void unlock();

private:
    friend class Condition;
    MutexInternal* internal_mtx;
};
