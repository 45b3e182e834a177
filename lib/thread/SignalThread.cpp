/*
 * Runs signal handlers as ordinary code on one detached thread that collects blocked signals with
 * sigwait(). block_signals() belongs before other threads start, as they inherit the mask, and
 * before the first register_handler(), which takes the caller's mask as the set to wait for.
 */
#include "thread/SignalThread.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Never destroyed: the signal thread runs until the process ends.
struct Dispatch {
    std::mutex m;
    SignalHandler handlers[NSIG] = {};
    bool started = false;
    sigset_t waited;
};

Dispatch& dispatch() {
    static Dispatch* d = new Dispatch;
    return *d;
}

bool synchronous(int sig) {
    // A fault raises these in the thread that caused it, and blocking them then has undefined
    // results, so they stay out of the waited set.
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP || sig == SIGSYS;
}

bool ignored_by_default(int sig) { return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH; }

// Lets the signal act as it would without the framework: the process ends or
// stops as the default action says.
void default_action(int sig) {
    if (ignored_by_default(sig)) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // The signal is still blocked in this thread, so it stays pending until the unblocking below
    // delivers it. Blocking it again matters when the process survives, as after a stop and
    // continue.
    pthread_kill(pthread_self(), sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void signal_loop(sigset_t waited) {
    Dispatch& d = dispatch();
    for (;;) {
        int sig = 0;
        if (sigwait(&waited, &sig) != 0) continue;
        SignalHandler h;
        {
            std::lock_guard<std::mutex> lk(d.m);
            // Copied under the lock but called after it is freed, so a handler may itself call
            // register_handler().
            h = sig > 0 && sig < NSIG ? d.handlers[sig] : nullptr;
        }
        if (h)
            h(sig);
        else
            default_action(sig);
    }
}

}  // namespace

int SignalThread::block_signals() {
    sigset_t all;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, s);
    int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (rc != 0) {
        // pthread_sigmask() returns its error instead of setting errno.
        errno = rc;
        return -1;
    }
    return 0;
}

int SignalThread::register_handler(int sig, SignalHandler h) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP || synchronous(sig)) return -1;
    Dispatch& d = dispatch();
    std::lock_guard<std::mutex> lk(d.m);
    // A null handler brings back the default action.
    d.handlers[sig] = h;
    if (!d.started) {
        sigset_t blocked;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, s);
        try {
            std::thread(signal_loop, blocked).detach();
        } catch (const std::system_error&) {
            return -1;
        }
        // Set only after the thread exists, so a failed start is tried again by the next call.
        d.started = true;
    }
    return 0;
}

SignalHandler SignalThread::handler(int sig) {
    if (sig <= 0 || sig >= NSIG) return nullptr;
    Dispatch& d = dispatch();
    std::lock_guard<std::mutex> lk(d.m);
    return d.handlers[sig];
}
