// The remote power command against its stand-in under a system prefix of
// the test's own: the probe, the node list and command lines, the run and
// the reading of its output, the power states read at start-up with what
// they send, and a region's power states.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "PowerKit.h"
#include "config/QvMachineGroup.h"
#include "config/QvConfigReader.h"
#include "resmgr/PowerInit.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

using powerkit::PowerFixture;
using powerkit::Report;

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

SimpleVector<string> list(const std::vector<std::string>& names) {
    SimpleVector<string> v(0, 5);
    for (const std::string& n : names) v.insert(string(n.c_str()));
    return v;
}

std::map<std::string, std::string> plain(const std::map<string, string>& m) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : m) out[k.data()] = v.data();
    return out;
}

class PowerCommand : public PowerFixture {};

TEST_F(PowerCommand, TheProbeAcceptsVersion271AndLaterWithAGoodExit) {
    const struct {
        const char* line;  // null: the stand-in's own line
        int exit_code;
        int result;
    } rows[] = {
        {nullptr, 0, 1},           {"voltnode 2.7.0", 0, 0}, {"voltnode 2.7.1", 0, 1}, {"voltnode 2.8.0", 0, 1},
        {"voltnode 3.0", 0, 1},    {"voltnode 1.9.9", 0, 0}, {"", 0, 0},               {"voltnode 2.9.0", 3, 0},
        {"voltnode 2.7.10-rc", 0, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.line ? r.line : "(default)") + " exit " + std::to_string(r.exit_code));
        std::filesystem::remove(state_dir() / "version");
        if (r.line != nullptr) standin("version", r.line);
        standin("version_exit", std::to_string(r.exit_code));
        EXPECT_EQ(d_->check_voltnode(), r.result);
        EXPECT_EQ(std::string(d_->powerCommandPath().data()), tool());
    }
}

TEST_F(PowerCommand, WithoutTheProgramUnderThePrefixNothingOnThePathIsRun) {
    std::filesystem::remove(tool());
    // A "voltnode" first on the search path that leaves a mark when run.
    const std::filesystem::path bin = root_ / "pathbin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path marker = root_ / "ran";
    {
        std::ofstream s(bin / "voltnode");
        s << "#!/bin/sh\necho ran > " << marker.string() << "\necho 'voltnode 9.9.9'\n";
    }
    std::filesystem::permissions(bin / "voltnode", std::filesystem::perms::owner_all);
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);

    EXPECT_EQ(d_->check_voltnode(), 0);
    EXPECT_EQ(std::string(d_->powerCommandPath().data()), "voltnode");
    string nodes("pwa"), cmd;
    d_->composeCmdStr(POWER_SUSPEND, nodes, cmd);
    EXPECT_EQ(std::string(cmd.data()), "voltnode pwa suspend -w 120 2>&1");
    std::map<string, string> failures;
    EXPECT_EQ(d_->ChangePowerState(cmd, POWER_SUSPEND, failures), -1);
    EXPECT_EQ(failures.count(string("voltnode_failed")), 1u);
    EXPECT_FALSE(std::filesystem::exists(marker));

    setenv("PATH", saved.c_str(), 1);
}

TEST_F(PowerCommand, TheNodeListTextHoldsShortNamesJoinedByCommas) {
    const struct {
        std::vector<std::string> names;
        const char* text;
    } rows[] = {
        {{"pwa.pw.test", "pwb"}, "pwa,pwb"},
        {{"pwa.pw.test"}, "pwa"},
        {{}, ""},
        // Names that are no host names never reach a command line.
        {{"pwa", "-rf", "pwb;reboot", "pw c", "pwd"}, "pwa,pwd"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        string out;
        d_->stripNodeName(list(r.names), out);
        EXPECT_EQ(std::string(out.data()), r.text);
    }
}

TEST_F(PowerCommand, CommandLinesCarryTheOperationTheOptionAndTheRedirection) {
    probe();
    const std::string t = tool();
    const struct {
        PowerOperation op;
        const char* option;
        const char* nodes;
        std::string line;
        const char* trace;
    } rows[] = {
        {POWER_SUSPEND, "shutdown", "pwa,pwb", t + " pwa,pwb suspend -w 120 -o 2>&1", "The nodes will enter S3: pwa,pwb\n"},
        {POWER_SUSPEND, "reset", "pwa", t + " pwa suspend -w 120 -r 2>&1", "The nodes will enter S3: pwa\n"},
        {POWER_SUSPEND, "", "pwa", t + " pwa suspend -w 120 2>&1", "The nodes will enter S3: pwa\n"},
        {POWER_WAKE, "reset", "pwa,pwc", t + " pwa,pwc wake -w 120 -r 2>&1", "The nodes will be resumed from S3: pwa,pwc\n"},
        {POWER_WAKE, "shutdown", "pwd", t + " pwd wake -w 120 -o 2>&1", "The nodes will be resumed from S3: pwd\n"},
        {POWER_WAKE, "sleep", "pwd", t + " pwd wake -w 120 2>&1", "The nodes will be resumed from S3: pwd\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        ResMgrDaemon::PowerSettings s;
        s.suspend_option = r.option;
        d_->setPowerSettings(s);
        string nodes(r.nodes), cmd("left over");
        LogCapture log(D_FULLDEBUG);
        d_->composeCmdStr(r.op, nodes, cmd);
        const std::string text = log.take();
        EXPECT_EQ(std::string(cmd.data()), r.line);
        EXPECT_TRUE(has(text, r.trace)) << text;
        EXPECT_TRUE(has(text, "Energy: command line is " + r.line + "\n")) << text;
    }

    // The state query at start-up, over names with and without domains.
    standin("state/pwa", "suspend");
    LogCapture log(D_FULLDEBUG);
    initPowerStates(list({"pwa.pw.test", "pwb"}));
    EXPECT_TRUE(has(log.take(), ": Energy: command line = " + t + " pwa,pwb state -w 120.\n"));
}

TEST_F(PowerCommand, OutputIsReadAsOneEntryPerNodeKeyedByTheFullName) {
    const struct {
        const char* name;
        const char* output;
        std::map<std::string, std::string> entries;
    } rows[] = {
        {"two lines", "pwa: on\npwb: suspend\n", {{"pwa.pw.test", "on"}, {"pwb.pw.test", "suspend"}}},
        {"no last newline", "pwa:  on \npwc: off", {{"pwa.pw.test", "on"}, {"pwc.pw.test", "off"}}},
        {"second line wins", "pwa: on\npwa: suspend\n", {{"pwa.pw.test", "suspend"}}},
        // The colon search runs over line ends: the colon-less line heads the next key.
        {"line without colon", "warming up\npwb: on\n", {{"warming up\npwb", "on"}}},
        {"empty", "", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::map<string, string> m;
        EXPECT_EQ(d_->parseCmdResult(string(r.output), m), 0);
        EXPECT_EQ(plain(m), r.entries);
    }
}

TEST_F(PowerCommand, ASuspendOrWakeAnswersWhichNodesDidNotChange) {
    probe();
    const std::string t = tool();
    const struct {
        const char* name;
        const char* error_file;  // node with an error text
        const char* fail;        // whole failure text (null: none)
        int rc;
        std::map<std::string, std::string> failures;
    } rows[] = {
        {"all changed", nullptr, nullptr, 0, {}},
        {"one node in error", "pwa", nullptr, 0, {{"pwa.pw.test", "Error: node does not answer"}}},
        {"whole failure", nullptr, "power controller unreachable", -1, {{"voltnode_failed", "power controller unreachable\n"}}},
        {"whole failure without output", nullptr, "", -1, {{"voltnode_failed", ""}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(state_dir() / "fail");
        std::filesystem::remove(state_dir() / "error/pwa");
        if (r.error_file) standin(std::string("error/") + r.error_file, "Error: node does not answer");
        if (r.fail) standin("fail", r.fail);
        std::map<string, string> failures;
        const string cmd((t + " pwa,pwb suspend -w 120 -o 2>&1").c_str());
        EXPECT_EQ(d_->ChangePowerState(cmd, POWER_SUSPEND, failures), r.rc);
        EXPECT_EQ(plain(failures), r.failures);
    }
    // Each run was recorded with its option and exit.
    const std::string j = journal();
    EXPECT_TRUE(has(j, "op=suspend nodes=pwa,pwb option=-o exit=0\n")) << j;
    EXPECT_TRUE(has(j, "op=suspend nodes=pwa,pwb option=-o exit=1\n")) << j;
}

TEST_F(PowerCommand, AHungCommandIsKilledAndFailsAsAWhole) {
    probe();
    ResMgrDaemon::PowerSettings s;
    s.command_time_limit = 1;
    d_->setPowerSettings(s);
    standin("delay", "30");
    std::map<string, string> failures;
    const string cmd((tool() + " pwa wake -w 120 2>&1").c_str());
    EXPECT_EQ(d_->ChangePowerState(cmd, POWER_WAKE, failures), -1);
    EXPECT_EQ(plain(failures), (std::map<std::string, std::string>{
                                   {"voltnode_failed", "voltnode did not end within 1 seconds and was killed"}}));
}

TEST_F(PowerCommand, ALongNodeListRunsInPiecesWhoseFailuresAreMerged) {
    probe();
    // 20,000 names of 7 letters: more than one exec argument holds.
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        char n[16];
        std::snprintf(n, sizeof n, "nd%05d", i);
        names.push_back(n);
    }
    standin("error/nd19999", "Error: no answer");
    string text, cmd;
    d_->stripNodeName(list(names), text);
    ASSERT_GT(text.length(), 128 * 1024);
    d_->composeCmdStr(POWER_SUSPEND, text, cmd);
    std::map<string, string> failures;
    EXPECT_EQ(d_->ChangePowerState(cmd, POWER_SUSPEND, failures), 0);
    EXPECT_EQ(plain(failures), (std::map<std::string, std::string>{{"nd19999", "Error: no answer"}}));
    const std::string j = journal();
    size_t runs = 0;
    for (size_t at = j.find("op=suspend"); at != std::string::npos; at = j.find("op=suspend", at + 1)) ++runs;
    EXPECT_EQ(runs, 2u);
    EXPECT_TRUE(has(j, "nd00000,nd00001,")) << j.substr(0, 200);
}

TEST_F(PowerCommand, StartUpStatesAreAppliedReportedAndTheSuspendedWoken) {
    probe();
    standin("state/pwa", "suspend");
    standin("state/pwc", "off");
    standin("state/pwd", "rebooting");
    const size_t before = reportCount();
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    initPowerStates(list(powerkit::nodes()));
    const std::string text = log.take();

    const struct {
        const char* node;
        PowerStates state;
    } rows[] = {{"pwa.pw.test", PowerManualS3}, {"pwb.pw.test", PowerWorking}, {"pwc.pw.test", PowerOff},
                {"pwd.pw.test", PowerError}};
    std::vector<std::string> names;
    std::vector<int> states;
    for (const auto& r : rows) {
        EXPECT_EQ(machine(r.node)->PowerFlags(), r.state) << r.node;
        names.push_back(r.node);
        states.push_back(r.state);
    }
    EXPECT_TRUE(has(text, ": Update CM with the nodes' latest power states.\n")) << text;
    EXPECT_TRUE(has(text, ": need wake up 1 nodes\n")) << text;
    const std::vector<Report> got = reports(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].nodes, names);
    EXPECT_EQ(got[0].states, states);

    // The wake request to this daemon itself: source, operation, count, names.
    ASSERT_TRUE(self_.waitForCount(1, ChangePowerModeCmd));
    BodyReader b = self_.received().back().reader();
    EXPECT_EQ(b.readInt(), 12);
    EXPECT_EQ(b.readInt(), static_cast<int>(POWER_WAKE));
    EXPECT_EQ(b.readInt(), 1);
    EXPECT_EQ(b.readString(), "pwa.pw.test");
    EXPECT_TRUE(b.ok() && b.atEnd());
}

TEST_F(PowerCommand, AFailedStartUpQueryTurnsS3OffAndChangesNoNode) {
    probe();
    standin("fail", "no power controller");
    standin("state/pwa", "suspend");
    LogCapture log(D_ALWAYS);
    initPowerStates(list(powerkit::nodes()));
    const std::string text = log.take();
    EXPECT_TRUE(has(text, ": Energy: Failed to get power states from compute nodes due to no power controller\n.\n"))
        << text;
    EXPECT_TRUE(has(text, ": Energy: Disable S3 function on this cluster.\n")) << text;
    EXPECT_FALSE(d_->_s3_support);
    for (const std::string& n : powerkit::nodes()) EXPECT_EQ(machine(n)->PowerFlags(), PowerWorking) << n;
}

TEST_F(PowerCommand, ARegionsPowerStatesListEveryGroupMembership) {
    machine("pwb.pw.test")->PowerFlags(PowerAutoS3);
    machine("pwd.pw.test")->setMyRegion("other");
    // pwa is a member of a second group too.
    QvConfig* c = QvConfigReader::find_stanza(STANZA_MACHINE_GROUP, "pwg2");
    auto* g2 = dynamic_cast<QvMachineGroup*>(c);
    ASSERT_NE(g2, nullptr);
    g2->addMember(machine("pwa.pw.test"));

    Vector<string> hosts(0, 5);
    Vector<int> states(0, 5);
    LogCapture log(D_FULLDEBUG);
    d_->fill_node_ps_list(string("pwr"), hosts, states);
    ASSERT_EQ(hosts.size(), states.size());
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < hosts.size(); ++i) got.emplace_back(hosts[i].data(), states[i]);
    // The group of the first name comes first: pwg2 holds pwa alone.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got.back(), (std::pair<std::string, int>{"pwa.pw.test", PowerWorking}));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"pwa.pw.test", PowerWorking},
                                                            {"pwa.pw.test", PowerWorking},
                                                            {"pwb.pw.test", PowerAutoS3},
                                                            {"pwc.pw.test", PowerWorking}}));
    EXPECT_TRUE(has(log.take(), ": Leave, host list size = 4.\n"));

    Vector<string> none(0, 5);
    Vector<int> none_states(0, 5);
    d_->fill_node_ps_list(string("nowhere"), none, none_states);
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(none_states.size(), 0);
    c->rel_ref("test");
    g2->removeMember(string("pwa.pw.test"));
}

// Freeze mode: a suspend stops the process the node's pid file names, a wake
// continues it and sends SIGUSR1 (which ends this one, as it has no handler).
TEST_F(PowerCommand, FreezeModeStopsTheNodesProcessAndWakesItWithSigusr1) {
    probe();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (;;) pause();
    }
    // Whatever fails, the child does not outlive the test.
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    const std::string pidfile = (root_ / "startd.pid").string();
    std::ofstream(pidfile) << child << "\n";
    standin("freeze/pwb", pidfile);
    auto state = [&] {
        std::ifstream f("/proc/" + std::to_string(child) + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), {});
        const size_t close = all.rfind(')');
        return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
    };
    auto waitState = [&](char want) {
        for (int i = 0; i < 2000 && state() != want; ++i) usleep(5000);
        return state();
    };
    std::map<string, string> failures;
    string cmd((tool() + " pwb suspend -w 120 2>&1").c_str());
    EXPECT_EQ(d_->ChangePowerState(cmd, POWER_SUSPEND, failures), 0);
    EXPECT_EQ(waitState('T'), 'T');
    cmd = (tool() + " pwb wake -w 120 2>&1").c_str();
    EXPECT_EQ(d_->ChangePowerState(cmd, POWER_WAKE, failures), 0);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    reaper.reaped = true;
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1) << st;
    EXPECT_TRUE(failures.empty());
}

}  // namespace
