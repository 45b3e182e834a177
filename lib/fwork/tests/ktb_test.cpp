// The network-table loader stand-in against a temporary prefix: each
// window's state in files that a new loader object finds again, one journal
// line per call, and the outcomes its faults file injects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fwork/KTB.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"

namespace {

// Drives the KTB loader through act and readWindow, with all its files under a temporary root.
// Each test makes a Prefix first, which builds the directory and points the process-wide SysRoot
// at it; being declared first, it also goes last, after the loaders. Tests put fault or window
// files in place with write, describe a step's table with table(), and compare return codes,
// reason texts and the lines from journal. State passes between calls through those files, which
// is why a second loader can take over from the first.
struct Prefix {
    Prefix() {
        char tmpl[] = "/tmp/qv-ktb-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        std::filesystem::create_directories(root + "/var/run/quarv/ktb");
        SysRoot::set(root.c_str());
    }
    ~Prefix() {
        SysRoot::set(nullptr);
        // With an error_code, a file system error during removal is not thrown out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string ktb(const std::string& rel) const { return root + "/var/run/quarv/ktb/" + rel; }
    void write(const std::string& rel, const std::string& text) const {
        std::ofstream(ktb(rel), std::ios::trunc) << text;
    }
    // A journal that does not exist gives an empty list, which one test uses to show that nothing
    // was written.
    std::vector<std::string> journal() const {
        std::ifstream in(ktb("journal"));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::string root;
};

// Without tasks the result only identifies a table by step, context and table number, as the calls
// after a load do. The job key is fixed at 12, the value expected back from readWindow.
KtbTable table(const char* step, int ctx, int tbl, std::vector<KtbTask> tasks = {}) {
    KtbTable t;
    t.job_key = 12;
    t.step_id = step;
    t.context_id = ctx;
    t.table_id = tbl;
    t.network_id = 7;
    t.tasks = std::move(tasks);
    return t;
}

const std::vector<KtbTask> fourTasks = {{0, 0, 3, 0, 0, 0}, {1, 1, 3, 0, 0, 0}, {2, 0, 4, 1, 0, 0}, {3, 1, 4, 1, 0, 0}};

TEST(NetworkTableLoaderStandIn, WindowsKeepTheirTableForANewLoaderAndTheJournalHasOneLinePerCall) {
    Prefix p;
    std::unique_ptr<KTB> k(KTB::create());
    ASSERT_NE(k, nullptr);
    string reason;
    const KtbTable t = table("node1.5.0", 3, 0, fourTasks);
    const KtbTable id = table("node1.5.0", 3, 0);
    EXPECT_EQ(k->act(KTB::LOAD, string("ib0"), {0, 1}, t, reason), 0);
    EXPECT_EQ(k->act(KTB::DISABLE, string("ib0"), {0, 1}, id, reason), 0);

    // A restarted startd's loader reads what the first one left.
    std::unique_ptr<KTB> again(KTB::create());
    KtbWindow w;
    // Window 1 is the second of the two loaded, and it holds the complete table with all four
    // tasks, not a share of it.
    ASSERT_TRUE(KTB::readWindow(string("ib0"), 1, w));
    EXPECT_TRUE(w.loaded);
    EXPECT_EQ(w.table.job_key, 12);
    EXPECT_EQ(std::string(w.table.step_id.data()), "node1.5.0");
    EXPECT_EQ(w.table.context_id, 3);
    EXPECT_EQ(w.table.table_id, 0);
    EXPECT_EQ(w.table.tasks, fourTasks);
    EXPECT_FALSE(w.enabled);
    EXPECT_EQ(w.preempt_state, KTB::PREEMPTED);

    // Here the return value is the preemption state and not a success code: PREEMPTED appears in
    // the journal as rc=3.
    EXPECT_EQ(again->act(KTB::CHECK_FOR_DISABLE, string("ib0"), {0, 1}, id, reason), KTB::PREEMPTED);
    EXPECT_EQ(again->act(KTB::ENABLE, string("ib0"), {0, 1}, id, reason), 0);
    EXPECT_EQ(again->act(KTB::CONSUME, string("ib0"), {0, 1}, id, reason), 0);
    EXPECT_EQ(again->act(KTB::PREEMPT, string("ib0"), {0, 1}, id, reason), 0);
    EXPECT_EQ(again->act(KTB::UNLOAD, string("ib0"), {0, 1}, id, reason), 0);
    EXPECT_FALSE(KTB::readWindow(string("ib0"), 0, w)) << "an unloaded window holds nothing";
    EXPECT_EQ(again->act(KTB::FREE, string("ib0"), {0, 1}, id, reason), 0);
    // An empty window list is accepted and written to the journal as window=-.
    EXPECT_EQ(again->act(KTB::CLEAN, string("ib1"), {}, id, reason), 0);

    const std::vector<std::string> expected = {
        "load adapter=ib0 window=0,1 step=node1.5.0 table=(3,0) entries=4 rc=0",
        "disable adapter=ib0 window=0,1 step=node1.5.0 table=(3,0) rc=0",
        "check_for_disable adapter=ib0 window=0,1 step=node1.5.0 table=(3,0) rc=3",
        "enable adapter=ib0 window=0,1 step=node1.5.0 table=(3,0) rc=0",
        "consume adapter=ib0 window=0,1 step=node1.5.0 table=(3,0) rc=0",
        "preempt adapter=ib0 window=0,1 step=node1.5.0 table=(3,0) rc=0",
        "unload adapter=ib0 window=0,1 step=node1.5.0 table=(3,0) rc=0",
        "free adapter=ib0 window=0,1 step=node1.5.0 table=(3,0) rc=0",
        "clean adapter=ib1 window=- step=node1.5.0 table=(3,0) rc=0",
    };
    // Nine lines in call order, two from the first loader and seven from the second, so both
    // append to one journal. The readWindow calls leave no line.
    EXPECT_EQ(p.journal(), expected);
}

TEST(NetworkTableLoaderStandIn, AWindowAnotherStepHoldsIsBusyUntilThatStepIsPreemptedOffIt) {
    Prefix p;
    std::unique_ptr<KTB> k(KTB::create());
    string reason;
    ASSERT_EQ(k->act(KTB::LOAD, string("ib0"), {4}, table("a.1.0", 0, 0, {{0, 4, 3, 0, 0, 0}}), reason), 0);
    // Same adapter, window and table numbers, but another step: the load returns 1 and the reason
    // names the holder.
    EXPECT_EQ(k->act(KTB::LOAD, string("ib0"), {4}, table("b.1.0", 0, 0, {{0, 4, 3, 0, 0, 0}}), reason), 1);
    EXPECT_NE(std::string(reason.data()).find("holds a table of step a.1.0"), std::string::npos) << reason.data();
    // The same table again is no conflict; another step's unload leaves it.
    EXPECT_EQ(k->act(KTB::LOAD, string("ib0"), {4}, table("a.1.0", 0, 0, {{0, 4, 3, 0, 0, 0}}), reason), 0);
    // Returns 0 although it removes nothing, so the check of step_id below is what shows that
    // a.1.0 still holds the window.
    EXPECT_EQ(k->act(KTB::UNLOAD, string("ib0"), {4}, table("b.1.0", 0, 0), reason), 0);
    KtbWindow w;
    ASSERT_TRUE(KTB::readWindow(string("ib0"), 4, w));
    EXPECT_EQ(std::string(w.table.step_id.data()), "a.1.0");
    // Preempting the holder is enough for step b.1.0 to load over it; no unload comes between.
    ASSERT_EQ(k->act(KTB::PREEMPT, string("ib0"), {4}, table("a.1.0", 0, 0), reason), 0);
    EXPECT_EQ(k->act(KTB::LOAD, string("ib0"), {4}, table("b.1.0", 0, 0, {{0, 4, 3, 0, 0, 0}}), reason), 0);
}

TEST(NetworkTableLoaderStandIn, FaultsInjectRefusalsFailedUnloadsAndPreemptionStates) {
    Prefix p;
    std::unique_ptr<KTB> k(KTB::create());
    // Written after the loader was created, so the faults have to be read at a later call. The
    // first rule names one adapter and gives the reason text, the second uses * for any adapter,
    // and the last lists states to be answered in turn.
    p.write("faults",
            "# injected outcomes\n"
            "refuse_load ib1 the window is held by the runtime\n"
            "fail_unload *\n"
            "preempt_states ib0 2 2 3\n");
    string reason;
    const KtbTable t = table("s.1.0", 1, 0, {{0, 0, 3, 0, 0, 0}});
    EXPECT_EQ(k->act(KTB::LOAD, string("ib1"), {0}, t, reason), 1);
    EXPECT_EQ(std::string(reason.data()), "the window is held by the runtime");
    EXPECT_EQ(k->act(KTB::LOAD, string("ib0"), {0}, t, reason), 0);
    EXPECT_EQ(k->act(KTB::DISABLE, string("ib0"), {0}, t, reason), 0);
    std::vector<int> answers;
    // Five checks against three listed states: 2, 2 and 3 are used up in order, and the two calls
    // beyond the list answer PREEMPTED, as the window was disabled before.
    for (int i = 0; i < 5; ++i) answers.push_back(k->act(KTB::CHECK_FOR_DISABLE, string("ib0"), {0}, t, reason));
    EXPECT_EQ(answers, (std::vector<int>{2, 2, 3, KTB::PREEMPTED, KTB::PREEMPTED}));
    // An enable starts the sequence again.
    EXPECT_EQ(k->act(KTB::ENABLE, string("ib0"), {0}, t, reason), 0);
    EXPECT_EQ(k->act(KTB::CHECK_FOR_DISABLE, string("ib0"), {0}, t, reason), 2);
    // The * rule applies to ib0 as well, so the unload returns 1 and the window keeps its table.
    EXPECT_EQ(k->act(KTB::UNLOAD, string("ib0"), {0}, t, reason), 1);
    EXPECT_NE(std::string(reason.data()).find("unload"), std::string::npos);
    KtbWindow w;
    EXPECT_TRUE(KTB::readWindow(string("ib0"), 0, w)) << "a failed unload leaves the table in its window";
}

TEST(NetworkTableLoaderStandIn, JunkFaultLinesAreLoggedAndSkipped) {
    // The first line is well formed and must not be reported. The others have a missing or surplus
    // word, a path as adapter, a reason of 300 characters, a state that is no number or out of
    // range, or an unknown verb. The 20-digit state is too large even for a signed 64-bit integer.
    const struct {
        std::string line;
        bool skipped;
    } cases[] = {
        {"refuse_load ib0 a reason", false},
        {"refuse_load ib0", true},
        {"refuse_load ../x reason", true},
        {"refuse_load ib0 " + std::string(300, 'r'), true},
        {"fail_unload ib0 extra", true},
        {"preempt_states ib0 1 x 3", true},
        {"preempt_states ib0 7", true},
        {"preempt_states ib0 -1", true},
        {"preempt_states ib0 12345678901234567890", true},
        {"preempt_states ib0", true},
        {"explode ib0", true},
        {"refuse_load", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        Prefix p;
        std::unique_ptr<KTB> k(KTB::create());
        p.write("faults", c.line + "\nfail_unload ib9\n");
        // Has to be in place before the first act, as the report of a skipped line comes while the
        // calls below run.
        LogCapture log(D_ALWAYS);
        string reason;
        const KtbTable t = table("s.1.0", 0, 0, {{0, 0, 3, 0, 0, 0}});
        const int load = k->act(KTB::LOAD, string("ib0"), {0}, t, reason);
        const int check = k->act(KTB::CHECK_FOR_DISABLE, string("ib0"), {0}, t, reason);
        EXPECT_EQ(log.text().find("skipped") != std::string::npos, c.skipped) << log.text();
        // A skipped line must have no partial effect: the load succeeds and the check gives
        // RUNNING, the state of a freshly loaded window.
        if (c.skipped) {
            EXPECT_EQ(load, 0);
            EXPECT_EQ(check, KTB::RUNNING);
        }
        // The good line after the junk still counts.
        EXPECT_EQ(k->act(KTB::UNLOAD, string("ib9"), {}, t, reason), 1);
    }
}

TEST(NetworkTableLoaderStandIn, RefusesAdapterNamesThatAreNotPlainAndOversizedFiles) {
    Prefix p;
    std::unique_ptr<KTB> k(KTB::create());
    string reason;
    const KtbTable t = table("s.1.0", 0, 0);
    // An adapter name becomes part of a path, as in ib0/window.2, so empty names, dots and slashes
    // are refused.
    for (const char* bad : {"", ".", "..", "a/b", "../ktb"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(k->act(KTB::LOAD, string(bad), {0}, t, reason), 1);
        EXPECT_NE(std::string(reason.data()).find("cannot name"), std::string::npos);
    }
    EXPECT_TRUE(p.journal().empty()) << "a refused name reaches no file";
    // A faults file beyond its bound injects nothing.
    p.write("faults", "fail_unload *\n" + std::string(KTB::MaxFaultsBytes, '#'));
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(k->act(KTB::UNLOAD, string("ib0"), {0}, t, reason), 0);
    EXPECT_NE(log.text().find("no faults are injected"), std::string::npos) << log.text();
    // A window file cut short holds nothing.
    std::filesystem::create_directories(p.ktb("ib0"));
    // Stops after the step, without a final newline; loaded 1 alone does not make the window count
    // as holding a table.
    p.write("ib0/window.2", "loaded 1\nstep_id s.1.0");
    KtbWindow w;
    EXPECT_FALSE(KTB::readWindow(string("ib0"), 2, w));
}

}  // namespace
