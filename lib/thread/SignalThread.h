#pragma once
// The one thread that receives the process's signals.
//
// Every thread of a program must have the signals blocked, which holds when
// the main thread calls block_signals() before any thread is started (threads
// inherit the mask). The signal thread, started by the first registration,
// sigwaits on the signals blocked in the thread that started it and runs the
// handler registered for each one it receives, on itself (not in signal
// context, so handlers may lock and allocate). A signal without a handler gets
// its default action (ignored, or the process ends as it would unblocked).
typedef void (*SignalHandler)(int);

class SignalThread {
public:
    // Blocks every signal but the synchronous faults (SIGSEGV, SIGBUS, SIGFPE,
    // SIGILL, SIGTRAP, SIGSYS) in the calling thread. 0, or -1 with errno.
    static int block_signals();
    // Sets (null: removes) the handler of sig and starts the signal thread
    // when it is not running. 0, or -1 for a signal that cannot be handled.
    static int register_handler(int sig, SignalHandler handler);
    // The handler registered for sig, null when none.
    static SignalHandler handler(int sig);
};
