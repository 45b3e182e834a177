/*
 * Tests how Thread starts threads, hands round the control token, runs the startup hook and passes
 * signals to handlers. Where a started function reports results, it stores them first and posts an
 * Event last; the test waits for that event before it reads them. The thread limit, the startup
 * hook and the control token are shared by the whole process, so a test that changes one puts it
 * back for the tests after it.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "thread/Event.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace {

// What a started thread saw of itself.
struct Seen {
    Event done;
    // The starting values differ from what the tests expect, so a field that record never filled
    // cannot pass for a good result: -2 is no started thread's id, and peerVersion starts at 0
    // where -1 is expected.
    int id = -2;
    std::string name;
    int control = -1;
    int peerVersion = 0;
    bool noMachine = false;
    long sum = 0;
};

// Runs on the started thread. When getThread gives null, the fields about the thread keep their
// starting values and the checks on them fail, but the event is still posted so the test does not
// hang.
void record(Seen* s, long sum) {
    Thread* t = Thread::getThread();
    if (t) {
        s->id = t->thread_id();
        s->name = t->thread_name();
        s->control = t->control();
        s->peerVersion = t->peerVersion;
        s->noMachine = t->remoteMachine == nullptr && t->transaction == nullptr;
    }
    s->sum = sum;
    // Must stay last: the starter reads the fields, and may destroy the struct, once its wait
    // returns.
    s->done.post(0);
}

// Carries the result struct to f0 and fv, whose signatures have no room for a pointer to it. It
// has to be set before the thread starts.
Seen* g_seen = nullptr;
void f0() { record(g_seen, 0); }
void f1(void* a) { record(static_cast<Seen*>(a), 1); }
void f2(void* a, void* b) { record(static_cast<Seen*>(a), *static_cast<long*>(b)); }
// Proves that both arguments arrive: argc 2 plus the number in argv[1], 100, gives the 102 that
// the "argv" case expects.
void fv(int argc, char** argv) { record(g_seen, argc + std::stol(argv[1])); }

TEST(Thread, FourStartFormsRunTheirFunctionAsANamedThread) {
    long two = 40;
    char arg0[] = "prog", arg1[] = "100";
    char* argv[] = {arg0, arg1, nullptr};
    struct Case {
        const char* name;
        long sum;
        // A plain function pointer, so the lambdas below can capture nothing and get the struct,
        // the long and the argument vector as parameters.
        int (*start)(Seen*, long*, char**);
    };
    const Case cases[] = {
        {"none", 0,
         [](Seen* s, long*, char**) {
             g_seen = s;
             return Thread::start(Thread::default_attrs, f0, Thread::UNCONTROLLED_THREAD, "none");
         }},
        {"one", 1,
         [](Seen* s, long*, char**) {
             return Thread::start(Thread::default_attrs, f1, s, Thread::NO_CONFIG_LOCK_AT_STARTUP, "one");
         }},
        {"two", 40,
         [](Seen* s, long* b, char**) {
             return Thread::start(Thread::default_attrs, f2, s, b, Thread::UNCONTROLLED_THREAD, "two");
         }},
        {"argv", 102,
         [](Seen* s, long*, char** v) {
             g_seen = s;
             return Thread::start(Thread::default_attrs, fv, 2, v, Thread::CONTROLLED_THREAD, "argv");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen s;
        int rc = c.start(&s, &two, argv);
        ASSERT_GT(rc, 0);
        // Also keeps s alive until the thread has written to it, since each round has its own.
        s.done.wait();
        EXPECT_EQ(rc, s.id);
        EXPECT_EQ(c.name, s.name);
        EXPECT_EQ(c.sum, s.sum);
        EXPECT_EQ(-1, s.peerVersion);
        EXPECT_TRUE(s.noMachine);
    }
}

TEST(Thread, GetThreadKnowsOnlyFrameworkThreads) {
    EXPECT_EQ(Thread::origin_thread, Thread::getThread());
    // Starts as a non-null thread, so the null expected below can only come from the call made on
    // the std::thread.
    Thread* other = Thread::origin_thread;
    std::thread([&] { other = Thread::getThread(); }).join();
    EXPECT_EQ(nullptr, other);
}

void wait_done(void* ev) { static_cast<Event*>(ev)->wait(); }

TEST(Thread, StartMessages) {
    // The signature that the log line is expected to begin with, so a change to this start form's
    // declaration may need a change here.
    const std::string form = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, const char*)";
    Event release;
    {
        LogCapture cap(D_ALWAYS);
        ASSERT_GT(Thread::start(Thread::default_attrs, wait_done, &release, 0, "quiet"), 0);
        EXPECT_EQ("", cap.take());
    }
    {
        LogCapture cap(D_ALWAYS | D_THREAD);
        // The thread from the block above still waits on release and is part of the active count;
        // the one started next adds 1.
        int running = Thread::active_thread_count() + 1;
        ASSERT_GT(Thread::start(Thread::default_attrs, wait_done, &release, 0, "traced"), 0);
        EXPECT_EQ(form + ": Allocated new thread, running thread count = " + std::to_string(running) + "\n",
                  cap.take());

        // At the thread limit: -99 and not a word.
        Thread::set_thread_limit(Thread::active_thread_count());
        EXPECT_EQ(-99, Thread::start(Thread::default_attrs, wait_done, &release, 0, "refused"));
        // Lifts the limit again; the later tests rely on their starts not being refused.
        Thread::set_thread_limit(0);
        EXPECT_EQ("", cap.take());
    }
    while (release.waiter_count() < 2) std::this_thread::yield();
    // Lets the bodies of "quiet" and "traced" return. The count of 2 waited for above is these
    // two, as the refused start added no waiter.
    release.post(0);
}

TEST(Thread, ControlTokenHasOneOwner) {
    Thread::gainControl();
    Thread::gainControl();  // the owner again: no wait
    std::thread([] { Thread::loseControl(); }).join();  // not the owner: nothing

    std::atomic<bool> other{false};
    std::thread t([&] {
        Thread::gainControl();
        other = true;
        Thread::loseControl();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other);  // still ours
    // One call is enough although gainControl was called twice: gains by the owner are not
    // counted.
    Thread::loseControl();
    t.join();
    EXPECT_TRUE(other);
}

struct Controlled {
    std::atomic<bool> ran{false};
    Event done;
};

void controlled_body(void* p) {
    auto* c = static_cast<Controlled*>(p);
    c->ran = true;
    c->done.post(0);
}

TEST(Thread, ControlledThreadRunsUnderTheToken) {
    Controlled c;
    Thread::gainControl();
    // The start itself must succeed while this thread holds the token; only the body is held back.
    ASSERT_GT(Thread::start(Thread::default_attrs, controlled_body, &c, Thread::CONTROLLED_THREAD, "controlled"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(c.ran);
    Thread::loseControl();
    c.done.wait();
    EXPECT_TRUE(c.ran);
    // The ended thread gave the token back.
    Thread::gainControl();
    // Reached only if the gainControl above returned, which it could not do had the ended thread
    // kept the token.
    Thread::loseControl();
}

std::atomic<int> hook_runs{0};
void count_hook() { ++hook_runs; }
void post_body(void* ev) { static_cast<Event*>(ev)->post(0); }

TEST(Thread, StartupHookRunsUnlessTheCodeSaysNoConfigLock) {
    Thread::set_startup_hook(count_hook);
    const std::pair<int, int> cases[] = {
        {Thread::CONFIG_LOCK_AT_STARTUP, 1}, {Thread::CONTROLLED_THREAD, 1}, {Thread::NO_CONFIG_LOCK_AT_STARTUP, 0}};
    for (auto [code, runs] : cases) {
        SCOPED_TRACE(code);
        hook_runs = 0;
        Event done;
        ASSERT_GT(Thread::start(Thread::default_attrs, post_body, &done, code, "hooked"), 0);
        // The hook count is read after the body has posted, so the hook has to run before the body
        // for the expected 1 to be seen reliably.
        done.wait();
        EXPECT_EQ(runs, hook_runs.load());
    }
    Thread::set_startup_hook(nullptr);
}

Event* g_signalled = nullptr;
// Starts as true so that the check for false passes only if the handler ran and stored its answer.
std::atomic<bool> g_on_main{true};
pthread_t g_main;
// Stores the thread comparison before posting, because the test reads it as soon as its wait
// returns.
void on_usr1(int sig) {
    g_on_main = pthread_equal(pthread_self(), g_main);
    g_signalled->post(sig);
}

TEST(SignalThread, HandlerRunsOnTheSignalThread) {
    sigset_t mask;
    // With a null set nothing is blocked; the call only reads the current mask of this thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGCHLD));
    EXPECT_TRUE(sigismember(&mask, SIGTERM));
    EXPECT_FALSE(sigismember(&mask, SIGSEGV));

    Event ev;
    // Both globals are set before the handler is registered, since it uses them as soon as a
    // signal arrives.
    g_signalled = &ev;
    g_main = pthread_self();
    ASSERT_EQ(0, Thread::register_signal_handler(SIGUSR1, on_usr1));
    EXPECT_EQ(on_usr1, SignalThread::handler(SIGUSR1));
    // Sent to the process rather than to one thread, so any thread that does not block SIGUSR1
    // could take it.
    kill(getpid(), SIGUSR1);
    EXPECT_EQ(SIGUSR1, ev.wait());
    EXPECT_FALSE(g_on_main);
    EXPECT_EQ(-1, Thread::register_signal_handler(SIGKILL, on_usr1));
    EXPECT_EQ(-1, Thread::register_signal_handler(SIGSEGV, on_usr1));
}

}  // namespace
