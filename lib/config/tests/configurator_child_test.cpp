// The configurator run as a child (the test program plays it: FakeConfigurator.h).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FakeConfigurator.h"
#include "config/ConfiguratorChild.h"
#include "thread/tests/LogCapture.h"
#include "util/SimpleVector.h"

using namespace fakecfg;

namespace {

// Runs the test program itself as the configurator child and checks what ConfiguratorChild::run
// makes of its exit code, raw output, absence or failure to end. The environment carries the
// instructions: the variable named by kMode tells the child how to behave, and the one named by
// kLog tells it where to write its arguments, open descriptors and signal masks, which the test
// reads back. Both must be set before the run, as the child inherits them. The fixture gives each
// case its own directory and skips it unless the process is root.
unsigned long long sigMask(const std::string& log, const char* field) {
    const size_t at = log.find(field);
    // A missing field gives all ones, so a check for an empty mask fails instead of passing on a
    // log that lacks the line. The masks are written in hexadecimal, hence base 16.
    return at == std::string::npos ? ~0ull : std::strtoull(log.c_str() + at + std::strlen(field), nullptr, 16);
}

class ConfiguratorChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves dir empty, and TearDown still runs after it, which is why the removal
        // there asks for a non-empty name first.
        if (geteuid() != 0) GTEST_SKIP() << "the configurator is run by root only";
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char d[] = "/tmp/qvcfgchild.XXXXXX";
        dir = mkdtemp(d);
        log = dir + "/child.log";
        setenv(kLog, log.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(kMode);
        unsetenv(kLog);
        // With an error code remove_all reports a failure there and does not throw out of
        // TearDown.
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    ConfiguratorChild::Result run(const char* mode, bool force, SimpleVector<datum>* raw, unsigned max = 1024) {
        setenv(kMode, mode, 1);
        return ConfiguratorChild::run(string(self().c_str()), force, raw, max);
    }
    std::string dir, log;
};

TEST_F(ConfiguratorChildTest, WordsExitCodeAndACleanStart) {
    struct Case {
        const char* mode;
        bool force;
        ConfiguratorChild::Outcome outcome;
        int exit;
        const char* args;
    };
    // A non-zero exit such as 8 still counts as RAN but not as succeeded. Only the child ended by
    // a signal is FAILED, and it has -1 for an exit code. The force switch shows up as -p.
    const Case cases[] = {
        {"exit:0", false, ConfiguratorChild::RAN, 0, "args\n"},
        {"exit:8", true, ConfiguratorChild::RAN, 8, "args -p\n"},
        {"signal", false, ConfiguratorChild::FAILED, -1, "args\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const ConfiguratorChild::Result r = run(c.mode, c.force, nullptr);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.succeeded(), c.exit == 0);
        const std::string got = readAll(log);
        // The comparison begins at the first character, so it also relies on the child starting
        // the log afresh on each run.
        EXPECT_EQ(got.substr(0, got.find("fds")), c.args);
        // Only 0, 1 and 2, and 3 the listing's own.
        EXPECT_NE(got.find("\nfds 0 1 2 3\n"), std::string::npos) << got;
        // Neither the test's blocked signals nor ignored ones reach the
        // child (signals 1 to 31; the C library keeps some above for itself).
        EXPECT_EQ(sigMask(got, "SigBlk:") & 0x7FFFFFFFull, 0u) << got;
        EXPECT_EQ(sigMask(got, "SigIgn:") & 0x7FFFFFFFull, 0u) << got;
    }
}

TEST_F(ConfiguratorChildTest, RawBuffers) {
    SimpleVector<datum> raw(10, 5);
    ConfiguratorChild::Result r = run("good", true, &raw);
    EXPECT_TRUE(r.succeeded());
    ASSERT_TRUE(r.buffersRead);
    ASSERT_EQ(raw.size(), 8);
    for (int i = 0; i < 8; ++i) {
        std::string want = "buffer ";
        want += std::to_string(i);
        // The text is built with its length, as a buffer need not end in a null byte.
        EXPECT_EQ(std::string(raw[i].dptr, raw[i].dsize), want);
    }
    EXPECT_EQ(readAll(log).substr(0, readAll(log).find("fds")), "args -p -r\n");

    // Each answer that breaks the rules leaves the buffers of the good one.
    for (const char* bad : {"count7", "big", "short", "exit:8"}) {
        SCOPED_TRACE(bad);
        r = run(bad, false, &raw);
        EXPECT_FALSE(r.buffersRead);
        EXPECT_EQ(r.outcome, ConfiguratorChild::RAN);
        ASSERT_EQ(raw.size(), 8);
        EXPECT_EQ(std::string(raw[7].dptr, raw[7].dsize), "buffer 7");
    }
    // The bound is the caller's.
    r = run("big", false, &raw, 4096);
    EXPECT_TRUE(r.buffersRead);
    // The 2000 bytes were refused under the helper's default bound of 1024 and pass under 4096.
    EXPECT_EQ(raw[3].dsize, 2000);
    // The buffers belong to the caller once they are read, and they are released with free.
    for (int i = 0; i < raw.size(); ++i) std::free(raw[i].dptr);
}

// A child that does not end is stopped after the bound, and the run fails
// (the reader then takes the files or keeps its configuration).
TEST_F(ConfiguratorChildTest, AChildThatDoesNotEndIsStoppedAfterTheBound) {
    LogCapture cap(D_ALWAYS);
    setenv(kMode, "hang", 1);
    const std::string program = self();
    const ConfiguratorChild::Result r =
        ConfiguratorChild::run(string(program.c_str()), false, nullptr, ConfiguratorChild::DefaultMaxBuffer, 1);
    EXPECT_EQ(r.outcome, ConfiguratorChild::FAILED);
    EXPECT_FALSE(r.succeeded());
    const std::string text = cap.text();
    EXPECT_NE(text.find("The configurator " + program + " did not end within 1 seconds and is stopped.\n"),
              std::string::npos)
        << text;
    // Signal 9 can be neither caught nor ignored, so even a child that blocks other signals ends
    // here.
    EXPECT_NE(text.find("The configurator " + program + " ended by signal 9.\n"), std::string::npos) << text;
    // One that ends within the bound is waited for as before.
    setenv(kMode, "exit:3", 1);
    const ConfiguratorChild::Result ended =
        ConfiguratorChild::run(string(program.c_str()), false, nullptr, ConfiguratorChild::DefaultMaxBuffer, 120);
    EXPECT_EQ(ended.outcome, ConfiguratorChild::RAN);
    EXPECT_EQ(ended.exitCode, 3);
}

TEST_F(ConfiguratorChildTest, NothingRunsThatIsNotThereOrForANonRootProcess) {
    const std::string absent = dir + "/Quarv_configurator";
    ConfiguratorChild::Result r = ConfiguratorChild::run(string(absent.c_str()), false, nullptr);
    EXPECT_EQ(r.outcome, ConfiguratorChild::MISSING);
    r = ConfiguratorChild::run(string("bin/Quarv_configurator"), false, nullptr);
    EXPECT_EQ(r.outcome, ConfiguratorChild::MISSING);

    setenv(kMode, "exit:0", 1);
    // Only the effective user changes. The real user stays root, which is what lets the next
    // seteuid(0) succeed.
    ASSERT_EQ(seteuid(65534), 0);
    r = ConfiguratorChild::run(string(self().c_str()), false, nullptr);
    // Root comes back before the checks, so that a failing check cannot leave the process without
    // the rights TearDown needs.
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(r.outcome, ConfiguratorChild::NOT_ROOT);
    // A child run with exit:0 would have written the log, so its absence shows that none was
    // started.
    EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
