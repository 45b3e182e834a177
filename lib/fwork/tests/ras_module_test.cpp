// The RAS logger: its enable rules, the lines it writes, and its replacement
// at reconfiguration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/RASModule.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory, raises messages through a logger opened on a path
// there, and reads the log files back line by line or checks the message text and the switches.
// The logger queues its lines, so a test calls finalize, replaces the default module or drops the
// last shared pointer before it reads the file. A path in a directory that does not exist stands
// for an environment that is not ready.
class RASTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/ras-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/SCHEDD.RAS";
    }
    void TearDown() override { fs::remove_all(dir); }

    // max_log is the number of lines after which the log rolls over. With 0 it does not roll over:
    // the concurrent test puts 1600 lines in one file that way.
    std::shared_ptr<RASModule> module(const std::string& p, int max_log = 1000) {
        return std::make_shared<RASModule>(p.c_str(), 10, max_log, "/usr/bin/qvrasmrg", "python", "w");
    }

    // A file that does not exist gives an empty vector, so a case that writes nothing compares
    // equal to an empty expectation.
    static std::vector<std::string> lines(const std::string& p) {
        std::vector<std::string> out;
        std::ifstream in(p);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    static std::unique_ptr<RASMsg> event(const char* id, const char* text) {
        auto m = std::make_unique<RASMsg>(RAS_INFO, nullptr, nullptr, nullptr, nullptr);
        m->setType(RAS_ERROR);
        m->setEventID(id);
        m->setMessage(text);
        return m;
    }

    std::string dir;
    std::string path;
};

// An environment that is not ready overrides setEnable(true). The job-life switch needs the
// environment, the output switch and JOBLIFE_CYCLE among the flags; the last case shows that names
// match in any letter case and may be separated by a comma and a space.
TEST_F(RASTest, EnableRules) {
    struct Case {
        const char* name;
        bool env;
        bool enable;
        const char* flags;
        bool get_enable;
        bool jl;
    };
    const Case cases[] = {
        {"environment not ready", false, true, "ALL", false, false},
        {"output off", true, false, "JOBLIFE_CYCLE", false, false},
        {"output on, no job-life class", true, true, "DISPATCHING_CYCLE", true, false},
        {"output on with job life", true, true, "dispatching_cycle, JobLife_Cycle", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ras = module(c.env ? path : dir + "/missing/X.RAS");
        ras->setEnable(c.enable);
        ras->processTraceFlags(c.flags);
        EXPECT_EQ(ras->isEnvEnabled(), c.env);
        EXPECT_EQ(ras->getEnable(), c.get_enable);
        EXPECT_EQ(ras->isEnabledJL(), c.jl);
    }
}

// printMsg needs both the environment and the switch, while printVARDMsg needs just the
// environment. Each returns the length of the message text, or -1 when nothing is written.
TEST_F(RASTest, PrintOperationsFollowTheSwitches) {
    struct Case {
        const char* name;
        bool env;
        bool enable;
        bool msg_written;
        bool vard_written;
    };
    const Case cases[] = {
        {"environment not ready", false, true, false, false},
        {"output off", true, false, false, true},
        {"output on", true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A module appends to a log it finds, so lines left by the previous case would be counted
        // in this one.
        fs::remove(path);
        auto ras = module(c.env ? path : dir + "/missing/X.RAS");
        ras->setEnable(c.enable);
        auto a = event("QV000001", "plain");
        auto b = event("QV000002", "analysis");
        int la = ras->printMsg(a.get(), nullptr, 0);
        int lb = ras->printVARDMsg(b.get());
        EXPECT_EQ(la, c.msg_written ? a->toString().length() : -1);
        EXPECT_EQ(lb, c.vard_written ? b->toString().length() : -1);
        EXPECT_EQ(ras->getEnable(), c.env && c.enable) << "printVARDMsg leaves the switch as it was";
        ras->finalize();
        std::vector<std::string> expect;
        if (c.msg_written) expect.push_back(a->toString().data());
        if (c.vard_written) expect.push_back(b->toString().data());
        EXPECT_EQ(lines(path), expect);
    }
}

TEST_F(RASTest, OneLineWithTimeIdentifierAndText) {
    auto ras = module(path);
    RASMsg m(RAS_INFO, nullptr, nullptr, nullptr, nullptr);
    // The severity in the written line, ERROR, follows this call and not the RAS_INFO given to the
    // constructor.
    m.setType(RAS_ERROR);
    m.setEventID("QV002001");
    m.setSubject("node1.3.0");
    m.setNode("node2");
    m.setReporter("%s:%s", "node1", "Quarv_schedd");
    // The newline that ends the message is dropped and the one inside the detail becomes a space,
    // which keeps the event on one line of the log.
    m.setMessage("Step node1.3.0 has been rejected on node node2.\n");
    m.setDetail("Reason for rejection: no\nspace");
    m.setJobStepID("node1.3.0");
    ASSERT_GT(ras->printVARDMsg(&m), 0);
    ras->finalize();
    std::vector<std::string> got = lines(path);
    ASSERT_EQ(got.size(), 1u);
    // The time stamp, then the rest.
    ASSERT_GT(got[0].size(), 20u);
    EXPECT_EQ(got[0][4], '-');
    // The time stamp fills characters 0 to 18, with a dash at 4 after the year. It changes from
    // run to run, so the exact comparison starts at 19. The size check above keeps substr within
    // the string.
    EXPECT_EQ(got[0].substr(19),
              " QV002001 ERROR node1.3.0: Step node1.3.0 has been rejected on node node2."
              " | Reason for rejection: no space [reporter node1:Quarv_schedd node node2 step node1.3.0]");
}

TEST_F(RASTest, FunctionInformationIsKeptUnlessGiven) {
    auto ras = module(path);
    ras->setEnable(true);
    RASMsg m;
    m.setMessage("x");
    m.setFuncInfo("void f()", 12);
    // A null function leaves what setFuncInfo stored. The later call with "void g()" and 7
    // overwrites it in the message itself, which is why toString shows the change afterwards.
    ras->printMsg(&m, nullptr, 0);
    EXPECT_NE(std::string(m.toString().data()).find("[at void f():12]"), std::string::npos);
    ras->printMsg(&m, "void g()", 7);
    EXPECT_NE(std::string(m.toString().data()).find("[at void g():7]"), std::string::npos);
}

TEST_F(RASTest, ReporterIsReplaced) {
    RASMsg m;
    m.setReporter("%s on %s", "Quarv_schedd", "node1");
    // The second call formats afresh and does not append to the first text.
    m.setReporter("%s:%d", "node2", 7);
    EXPECT_STREQ(m.fields().reporter, "node2:7");
}

// Several threads raising analysis events while output is off: every event
// is written and output stays off.
TEST_F(RASTest, ConcurrentAnalysisEventsAreAllWrittenAndLeaveOutputOff) {
    auto ras = module(path, 0);
    constexpr int threads = 8, each = 200;
    std::vector<std::thread> pool;
    // t is captured by value because the loop goes on changing it while the threads run. ras may
    // be captured by reference, since the threads are joined before it goes away.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&ras, t] {
            for (int i = 0; i < each; ++i) {
                RASMsg m;
                std::string text = std::to_string(t) + "/" + std::to_string(i);
                m.setMessage(text.c_str());
                ras->printVARDMsg(&m);
            }
        });
    for (std::thread& th : pool) th.join();
    EXPECT_FALSE(ras->getEnable());
    ras->finalize();
    EXPECT_EQ(lines(path).size(), static_cast<size_t>(threads * each));
}

TEST_F(RASTest, ReopeningAppendsAndRollsOverAtTheLineLimit) {
    for (int round = 0; round < 2; ++round) {
        // The module dies at the end of each round, which writes out its lines. The second one
        // must count the two lines already in the file, or its limit of 3 would not be reached and
        // no .old file would appear.
        auto ras = module(path, 3);
        for (const char* text : {"a", "b"}) {
            RASMsg m;
            m.setMessage(text);
            ras->printVARDMsg(&m);
        }
    }
    // 2 lines, then 1 more fills the log to 3; the 4th starts a new log.
    EXPECT_EQ(lines(path + ".old").size(), 3u);
    EXPECT_EQ(lines(path).size(), 1u);
}

TEST_F(RASTest, ReplacedModuleFlushesAndStaysUsable) {
    std::string second = dir + "/SECOND.RAS";
    RASModule::setDefRASModule(module(path));
    // This second owner keeps the first module alive once it is no longer the default, so the late
    // message below still has a module to go to.
    std::shared_ptr<RASModule> held = RASModule::getDefRASModule();
    RASMsg before;
    before.setMessage("before");
    held->printVARDMsg(&before);

    RASModule::setDefRASModule(module(second));
    // The old queue is written by the time the replacement returns.
    EXPECT_EQ(lines(path).size(), 1u);
    // Nothing is flushed between this message and the read that follows, so the line must be in
    // the file when printVARDMsg returns.
    RASMsg late;
    late.setMessage("late");
    EXPECT_GT(held->printVARDMsg(&late), 0);
    EXPECT_EQ(lines(path).size(), 2u) << "a replaced module writes at once";
    EXPECT_EQ(RASModule::getDefRASModule()->logPath(), second.c_str());
    held.reset();
    // Clearing the default also keeps this test's module, whose directory is about to be removed,
    // from staying on as the default for later tests.
    RASModule::setDefRASModule(nullptr);
    EXPECT_EQ(RASModule::getDefRASModule(), nullptr);
}

}  // namespace
