#pragma once
// A condition variable used with a Mutex the caller holds.
class CondInternal;
class Mutex;

class Condition {
public:
    Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    virtual ~Condition();

    // The caller holds m; it is held again on return. 0 when woken.
    int wait(Mutex& m);
    // As wait, at most ms milliseconds: 0 when woken, ETIMEDOUT when the time ran out.
    int timed_wait(Mutex& m, unsigned long ms);
    void signal();
    void broadcast();

private:
    CondInternal* internal_cnd;
};
