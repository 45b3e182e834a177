#pragma once
// Framework threads.
//
// Programs block every signal in the main thread before any thread starts
// (SignalThread::block_signals), so that the one signal thread receives them,
// then make the main thread the first thread (Thread::init_origin_thread).
//
// Thread::start runs a function on a new detached thread and answers the
// thread's number (>= 0) or a negative value when none was started: -errno of
// the failure, or -99 when the thread limit (set_thread_limit) is reached.
// A failure other than -99 is logged; a start is logged under D_THREAD.
// A thread whose function has returned waits a while (up to PoolIdleSeconds,
// at most PoolIdleThreads of them) for the next start instead of ending, so a
// start usually costs no new system thread; each start still gets a Thread
// object and number of its own, and the task-end hook runs between two.
//
// The control code of a start: UNCONTROLLED_THREAD (also CONFIG_LOCK_AT_STARTUP)
// runs freely, CONTROLLED_THREAD runs under the global control token,
// NO_CONFIG_LOCK_AT_STARTUP skips the start-up hook (the configuration layer
// installs one that waits for its lock).
#include "thread/ThreadAttrs.h"

class Machine;
class TransAction;

class Thread {
public:
    enum ThreadControl {
        UNCONTROLLED_THREAD = 0,
        CONFIG_LOCK_AT_STARTUP = 0,
        CONTROLLED_THREAD = 1,
        NO_CONFIG_LOCK_AT_STARTUP = 2,
    };
    static constexpr int THREAD_LIMIT_REACHED = -99;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    static int start(ThreadAttrs& attrs, void (*fn)(), int control, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int control,
                     const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int control,
                     const char* name);

    // The calling thread's object; null for threads the framework did not
    // start (other than the first thread) and before there is a first thread.
    static Thread* getThread();
    // Makes the calling thread the process's first thread (once).
    static Thread* init_origin_thread();
    // Framework threads running now (the first thread not counted).
    static int active_thread_count();
    // 0: no limit. At the limit start answers -99 and logs nothing.
    static void set_thread_limit(int limit);
    // Run at the start of every thread whose control code is not NO_CONFIG_LOCK_AT_STARTUP.
    static void set_startup_hook(void (*hook)());
    // Run when a started function has returned, on its thread: per-thread
    // data goes as if the thread ended.
    static void set_task_end_hook(void (*hook)());
    static constexpr int PoolIdleThreads = 32;
    static constexpr int PoolIdleSeconds = 30;

    // The global control token. gainControl waits until the token is free and
    // takes it; a holder's further calls do nothing. loseControl gives it up;
    // from a thread that does not hold it, it does nothing.
    static void gainControl();
    static void loseControl();
    // Whether the calling thread holds the token.
    static bool hasControl();

    // Hands a signal to the signal thread's dispatch (SignalThread).
    static int register_signal_handler(int sig, void (*handler)(int));

    static Thread* origin_thread;
    static ThreadAttrs default_attrs;

    int thread_id() const { return id_; }
    const char* thread_name() const { return name_; }
    int control() const { return control_; }

    // Filled by the layers above for the thread's own use: the machine a
    // transaction thread talks to, its peer's protocol version (-1 until
    // known) and the transaction it runs.
    Machine* remoteMachine = nullptr;
    int peerVersion = -1;
    TransAction* transaction = nullptr;

private:
    struct Body;
    Thread(int id, const char* name, int control);
    ~Thread();
    static int launch(Body* body, int control, const char* name, const char* who);
    static void run(Thread* self, Body* body);
    static void pooled(Thread* self, Body* body);

    int id_;
    char* name_;
    int control_;
};
