// The single-threaded process frame: main runs initialize, config and
// set_sigs on the caller's thread and returns, changing no signal mask and
// starting no thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "fwork/QvSingleNetProcess.h"

namespace {

// Runs the frame with a subclass that appends the name of each hook to one string, then compares
// that string, the result of main and the signal mask before and after. A second test checks the
// values and handlers of the plain class without running main.
class Recording : public QvSingleNetProcess {
public:
    Recording(int init_rc, int config_rc) : init_rc_(init_rc), config_rc_(config_rc) {}
    int initialize(int, char**) override {
        calls += "initialize ";
        return init_rc_;
    }
    int config() override {
        calls += "config ";
        return config_rc_;
    }
    void set_sigs() override { calls += "set_sigs "; }
    // Adds its name if main should ever call it; no expected string contains it.
    int startThreads() override {
        calls += "startThreads ";
        return 0;
    }
    std::string calls;

private:
    int init_rc_;
    int config_rc_;
};

TEST(QvSingleNetProcess, MainRunsTheFrameAndReturns) {
    // The first step that returns nonzero ends the run and its value becomes main's result: 3 from
    // initialize skips config, and 5 from config skips set_sigs.
    const struct {
        int init_rc;
        int config_rc;
        int rc;
        const char* calls;
    } cases[] = {
        {0, 0, 0, "initialize config set_sigs "},
        {3, 0, 3, "initialize "},
        {0, 5, 5, "initialize config "},
    };
    // A writable array, because argv holds plain char pointers.
    char prog[] = "qvtest";
    char* argv[] = {prog, nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls);
        sigset_t before, after;
        // With a null set the call changes nothing and just reports the current mask.
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
        Recording p(c.init_rc, c.config_rc);
        EXPECT_EQ(p.main(1, argv), c.rc);
        EXPECT_EQ(p.calls, c.calls);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig));
    }
}

TEST(QvSingleNetProcess, TheCommandsInlineMembers) {
    // main is not run here, yet theNetProcess must point to this object at the end.
    QvSingleNetProcess p;
    EXPECT_STREQ(p.myName(), "QvNetProcess");
    EXPECT_EQ(p.netprocessService(), nullptr);
    EXPECT_EQ(p.netprocessStreamPort(), 0);
    EXPECT_EQ(p.startThreads(), 0);
    EXPECT_EQ(p.get_max_log_size(), 65536);
    EXPECT_EQ(p.get_max_logbuffer_size(), 0);
    EXPECT_EQ(p.get_trunc_on_open(), 0);
    EXPECT_TRUE(p.get_debugflags().empty());
    // The signal handlers do nothing: the process goes on.
    p.handleSigterm();
    p.handleSigint();
    p.handleSigquit();
    p.handleSighup();
    EXPECT_EQ(QvNetProcess::theNetProcess, &p);
}

}  // namespace
