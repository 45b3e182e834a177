#pragma once
// A post/wait event with a code. Posting wakes every waiter once with the
// code; a posted event answers wait() at once until reset() clears it.
#include <condition_variable>
#include <mutex>

#include "thread/SynchronizationEvent.h"

class Event : public SynchronizationEvent {
public:
    Event();
    // Wakes the waiters with -1 when the event was never posted, and returns
    // only after they have left.
    ~Event() override;

    // Blocks until the event is posted; the post's code.
    int wait();
    void simple_wait();
    // The same for at most timeout_ms: true when the event was posted.
    bool waitFor(int timeout_ms);
    // Posts with code unless already posted.
    void post(int code);
    // Posts with code when not posted, then clears the posted state: waiters
    // wake with code and the event is left not posted.
    void reset(int code);
    int is_posted();
    // The code of the last post.
    int getCode();
    // Threads blocked in wait() now.
    int waiter_count();
    // Posts with code whatever the state.
    void do_post(int code);
    // post(0).
    void post_ready() override;

private:
    struct Waiter {
        Waiter* next;
        int code;
        bool woken;
    };

    void do_post_locked(int code);

    std::mutex mtx_;
    std::condition_variable cv_;
    int code = 0;
    int posted = 0;
    Waiter* waiting = nullptr;
    int inside_ = 0;  // threads in wait(); the destructor waits for them to leave
};
