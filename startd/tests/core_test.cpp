// The startd object in process: its command table, ports and paths, the
// environment switches, the children's environment and the shutdown filter.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/CommandTable.h"
#include "fwork/Machine.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "security/CommandPermission.h"
#include "security/PeerIdentity.h"
#include "startd/Startd.h"
#include "startd/StartdVerifyNeededOutboundTransaction.h"
#include "thread/tests/LogCapture.h"

namespace {

// initialize with a command line given as words.
int initWith(Startd& s, std::vector<std::string> words) {
    // The program name goes in before any pointer is taken, since the insertion may move the
    // strings. The words are this function's own copy and live until initialize returns.
    words.insert(words.begin(), "/opt/quarv/bin/Quarv_startd");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // Ends the array with a null pointer as main's argv does; the count passed below leaves it
    // out.
    argv.push_back(nullptr);
    return s.initialize(static_cast<int>(words.size()), argv.data());
}

// Checks in both directions: the total catches a command that is registered but not listed here,
// and the loop over the list catches one that is missing or has another name.
TEST(StartdCommandTable, HoldsTheStartdsEntriesUnderTheirNames) {
    const struct {
        int number;
        const char* name;
    } entries[] = {
        {28, "XEvent"}, {31, "queryJobs"}, {35, "ExtendWallClockLimits"}, {45, "DrainStartd"},
        {46, "ResumeStartd"}, {47, "FlushStartd"}, {48, "SuspendStartd"}, {50, "VerifyStartdCmd"},
        {53, "KillJob"}, {56, "VacateJob"}, {61, "AcctEventStartd"}, {63, "JobStatus"},
        {64, "InitiateExec"}, {67, "CMnotifyStartd"}, {75, "OpenStream"}, {76, "PassOpenSocketStartd"},
        {85, "DrainClass"}, {86, "ResumeClass"}, {88, "SendJobStepCmd"}, {89, "CompleteJob"},
        {90, "StepLimitCmd"}, {92, "SwitchTableFailureCmd"}, {93, "CkptUpdate"}, {94, "CkptOrder"},
        {95, "JobPreempt"}, {96, "JobResume"}, {97, "QueryWlmStatCmd"}, {103, "HierarchicalMessageCmd"},
        {117, "UserTasksTerminatedTx"}, {129, "AvailableStarterCmd"}, {130, "SpawnParallelTaskManager"},
        {156, "MoveSpoolJobsCmd"}, {158, "HierarchicalStatusCmd"}, {160, "HierarchicalAcctCmd"},
        {167, "SpawnMpichParallelTaskCmd"}, {189, "RegMgrNotifyStartd"}, {190, "AdapterHeartbeatCmd"},
        {193, "RESDnotifyStartd"}, {212, "NetworkTableCmd"}, {233, "NTBLAlert"}, {238, "MigrateOrderCmd"},
        {241, "SpawnSSHDCmd"}, {252, "MigrateDataCmd"}, {264, "StartdVerifyAck"}, {265, "WzBlockFreeCmd"},
        {268, "ConfirmStartdDrainCmd"}, {269, "TerminateTasksOfGroupTx"},
        // The framework's control entries beside the startd's own 47.
        {36, "ProtocolReset"}, {111, "ControlLog"}, {112, "ControlSavelog"}, {170, "DumpLogs"}, {229, "DumpLocks"},
    };
    // The tests of this file build their startd directly and give it its command line through
    // initWith, without a configuration file.
    Startd s(1);
    ASSERT_EQ(initWith(s, {"-f"}), 0);
    CommandTable* t = s.commandTable();
    ASSERT_NE(t, nullptr);
    int registered = 0;
    for (int i = 0; i < t->table_size(); ++i) registered += t->is_valid(i) ? 1 : 0;
    EXPECT_EQ(registered, static_cast<int>(std::size(entries)));
    for (const auto& e : entries) {
        EXPECT_TRUE(t->is_valid(e.number)) << e.number;
        EXPECT_STREQ(t->name(e.number), e.name) << e.number;
    }
}

TEST(StartdCommandTable, UsersMaySendOnlyTheirCommands) {
    Startd s(1);
    ASSERT_EQ(initWith(s, {"-f"}), 0);
    CommandTable* t = s.commandTable();
    // The complete set for users: any other number in the table must be refused to them, while a
    // daemon is admitted to each one.
    const std::set<int> from_users = {31, 76, 97, 130, 167, 241};
    PeerIdentity user;
    user.kind = PeerIdentity::User;
    user.uid = 1000;
    user.userName = "alice";
    const PeerIdentity daemon = PeerIdentity::daemon();
    const CommandPermission& p = CommandPermission::process();
    int checked = 0;
    for (int i = 0; i < t->table_size(); ++i) {
        // The table has gaps; numbers without a command are skipped and not counted.
        if (!t->is_valid(i)) continue;
        ++checked;
        EXPECT_EQ(p.admits(user, i), from_users.count(i) == 1) << i;
        EXPECT_TRUE(p.admits(daemon, i)) << i;
    }
    // Shows that the loop met the whole table, 47 entries of the startd and 5 of the framework.
    // With an empty table the checks above would pass without testing anything.
    EXPECT_EQ(checked, 52);
    // Users send 35, 94, 156 and 238 to other daemons; the startd's handlers
    // of those numbers are for daemons.
    for (int i : {35, 94, 156, 238}) EXPECT_FALSE(p.admits(user, i)) << i;
    // An identity that was never filled in is refused even 31, which an ordinary user may send.
    EXPECT_FALSE(p.admits(PeerIdentity(), 31));
}

TEST(StartdCommandLine, OptionsInProcess) {
    // Options take effect from left to right, and what came before a bad one stays: "-f --"
    // returns 1 with the start flag already set. In the "-i" row the first one swallows its value
    // and the last, having none, is ignored.
    const struct {
        std::vector<std::string> args;
        int rc;
        std::string comm, C;
        bool start_flag;
    } cases[] = {
        {{"-f", "-c", "/dir"}, 0, "/dir", "", true},
        // A value option given last is ignored.
        {{"-f", "-c"}, 0, "", "", true},
        {{"-C", "/cdir", "-i", "skipped", "-i"}, 0, "", "/cdir", false},
        // A bare word is skipped without a message.
        {{"word", "-f"}, 0, "", "", true},
        // A value run on to its option, and an unknown letter.
        {{"-c/dir"}, 1, "", "", false},
        {{"-x"}, 1, "", "", false},
        {{"-f", "--"}, 1, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        LogCapture log(D_ALWAYS);
        Startd s(1);
        EXPECT_EQ(initWith(s, c.args), c.rc);
        EXPECT_EQ(s.communicationDirectory().data(), c.comm);
        EXPECT_EQ(s.cDirectory().data(), c.C);
        EXPECT_EQ(s.startFlag(), c.start_flag);
        // The name is the last part of the path that initWith puts in front, and the usage line
        // below shows the same name.
        EXPECT_EQ(s.programBase(), "Quarv_startd");
        std::string text = log.take();
        // The usage text must appear exactly when the return code is 1, so a row that succeeds
        // also proves that nothing was printed.
        EXPECT_EQ(text.find("Usage: Quarv_startd [-f] [-v] [-d] [-c <directory>]") != std::string::npos, c.rc == 1)
            << text;
    }
}

TEST(StartdCommandLine, DrainOptionStartsDrained) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    Startd s(1);
    // Any value other than 0 will do; it makes the reset by the drain visible.
    s.Polls = 3;
    ASSERT_EQ(initWith(s, {"-f", "-d"}), 0);
    // The forced update of the drain: the timer is not armed, so only Polls
    // changes.
    EXPECT_EQ(s.Polls.load(), 0);
    EXPECT_EQ(s.reports_made.load(), 0);
    // Both bits are expected together: DRAINING is not taken away once DRAINED is set.
    EXPECT_NE(s.Starters.getGlobalStateInfo() & StarterTable::DRAINED, 0u);
    EXPECT_NE(s.Starters.getGlobalStateInfo() & StarterTable::DRAINING, 0u);
    // The second request finds the drained state and changes nothing. One log capture covers both
    // requests, so it must hold the message of each.
    Startd::drainStartd();
    std::string text = log.take();
    EXPECT_NE(text.find("Got DRAIN command, type = 0.\n"), std::string::npos);
    EXPECT_NE(text.find("Already drained. DRAIN command ignored.\n"), std::string::npos);
}

// The ports are the values in force without a configuration file, and the socket paths are built
// from the directory given with -c.
TEST(StartdProcess, PortsPathsAndEffectiveUser) {
    Startd s(1);
    ASSERT_EQ(initWith(s, {"-c", "/var/spool/comm"}), 0);
    EXPECT_EQ(s.netprocessStreamPort(), 9611);
    EXPECT_EQ(s.netprocessDgramPort(), 9615);
    // Copied into a string so that the next call can be compared with it: asking twice must give
    // the same path, not one with the name added again.
    std::string first = s.netprocessUnixPath();
    EXPECT_EQ(first, "/var/spool/comm/startd_unix_stream");
    EXPECT_EQ(std::string(s.netprocessUnixPath()), first);
    EXPECT_EQ(std::string(s.netprocessUnixDgramPath()), "/var/spool/comm/startd_unix_dgram");
    s.setMyEffectiveUid(4321);
    // The uid passed to the setter does not show up here; both readers still answer 0.
    EXPECT_EQ(s.myEffectiveUid(), 0u);
    EXPECT_EQ(s.processEffectiveUid(), 0u);
    EXPECT_STREQ(s.myDebugName(), "startd_debug");
}

// Sets or clears one variable for the lifetime of the object.
struct EnvSetting {
    std::string name;
    EnvSetting(const char* n, const char* v) : name(n) {
        // A null value means that the variable must be absent, which is not the same as set to an
        // empty text.
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    // Clears the variable instead of restoring it, so a value from the caller's environment is
    // gone after the first use.
    ~EnvSetting() { unsetenv(name.c_str()); }
};

// Each row sets one variable and gives the whole flag word, so a switch that disturbs another's
// bit fails too. Values are compared with case: "no" switches off, "NO" counts as unknown and
// leaves the default.
TEST(StartdEnvironment, SwitchesTable) {
    // The flags with no variable set. The connection setting works by replacement:
    // "per_transaction" clears 0x10 and sets 0x8, "per_node" clears 0x10 and sets nothing in its
    // place.
    constexpr unsigned base = Startd::ENV_RESOLVE_ADDRESSES | Startd::ENV_CONN_PER_TABLE | Startd::ENV_NTBL_THREAD;
    const struct {
        const char* var;
        const char* value;
        unsigned flags;
        // Only a positive number in QV_EXTRA_NTBL_BUFFER changes the scale: 3 gives 3, while 0, -4
        // and text that is no number leave 1 and the flag off.
        int scale;
        const char* text;
    } cases[] = {
        {"QV_BARRIER", nullptr, base, 1, "No Barrier is enabled.\n"},
        {"QV_BARRIER", "network_table", base | 0x1, 1, "Network Table Barrier enabled.\n"},
        {"QV_BARRIER", "ready_status", base | 0x2, 1, "Ready Status Barrier enabled.\n"},
        {"QV_BARRIER", "complete_status", base | 0x80, 1, "Complete Status Barrier enabled.\n"},
        {"QV_BARRIER", "NETWORK_TABLE", base, 1, "No Barrier is enabled.\n"},
        {"QV_BARRIER", "junk", base, 1, "No Barrier is enabled.\n"},
        {"QV_RESOLVE_ADDRESSES", "no", base & ~0x4u, 1, "Resolve configured addresses disabled.\n"},
        {"QV_RESOLVE_ADDRESSES", "NO", base, 1, "Resolve configured addresses enabled.\n"},
        {"QV_RESOLVE_ADDRESSES", "junk", base, 1, "Resolve configured addresses enabled.\n"},
        {"QV_NTBL_TX_CONNECTIONS", "per_transaction", (base & ~0x10u) | 0x8, 1,
         "Connections per Network Transaction enabled.\n"},
        {"QV_NTBL_TX_CONNECTIONS", "per_node", base & ~0x10u, 1, "Connections per Node enabled.\n"},
        {"QV_NTBL_TX_CONNECTIONS", "Per_Node", base, 1, "Connections per Network Table enabled.\n"},
        {"QV_NTBL_TX_CONNECTIONS", "junk", base, 1, "Connections per Network Table enabled.\n"},
        {"QV_PROCESS_NTBL_THREAD", "no", base & ~0x20u, 1, "Separate thread to process ntbl is NOT enabled.\n"},
        {"QV_PROCESS_NTBL_THREAD", "No", base, 1, "Separate thread to process ntbl is enabled.\n"},
        {"QV_EXTRA_NTBL_BUFFER", nullptr, base, 1, "Extra NTBL buffer is NOT enabled.\n"},
        {"QV_EXTRA_NTBL_BUFFER", "3", base | 0x40, 3, "Extra NTBL buffer is enabled. (3)\n"},
        {"QV_EXTRA_NTBL_BUFFER", "0", base, 1, "Extra NTBL buffer is NOT enabled.\n"},
        {"QV_EXTRA_NTBL_BUFFER", "-4", base, 1, "Extra NTBL buffer is NOT enabled.\n"},
        {"QV_EXTRA_NTBL_BUFFER", "junk", base, 1, "Extra NTBL buffer is NOT enabled.\n"},
        {"QV_BYPASS_VERSION_HANDSHAKE", "yes", base, 1, "Bypass VERSION handshake.\n"},
        {"QV_BYPASS_VERSION_HANDSHAKE", "YES", base, 1, "VERSION handshake enabled.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + (c.value ? c.value : "(unset)"));
        // Set before the startd exists and cleared after it is gone, since locals are destroyed in
        // reverse order.
        EnvSetting env(c.var, c.value);
        LogCapture log(0x20000000000ULL);
        Startd s(1);
        s.readEnvironmentSwitches();
        EXPECT_EQ(s.startd_environment_flags, c.flags);
        EXPECT_EQ(s.ntbl_scale_factor, c.scale);
        std::string text = log.take();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        // This switch lands in bit 0x1 of the process flags, not in the startd's environment
        // flags, which is why its rows expect the plain base.
        bool bypass = c.value && std::string(c.var) == "QV_BYPASS_VERSION_HANDSHAKE" && std::string(c.value) == "yes";
        EXPECT_EQ(s.processFlags() & 0x1, bypass ? 1u : 0u);
    }
}

// An existing PATH is extended in place with ":/etc:/usr/etc"; without one, a default PATH is
// added after the last entry. The other entries keep their order and text.
TEST(StartdEnvironment, ChildrenEnvironment) {
    const struct {
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {{"HOME=/root", "PATH=/usr/local/bin"}, {"HOME=/root", "PATH=/usr/local/bin:/etc:/usr/etc"}},
        {{"HOME=/root"}, {"HOME=/root", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
        // PATHEXT is not a PATH: the default PATH is still added.
        {{"PATHEXT=.x"}, {"PATHEXT=.x", "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
        {{}, {"PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"}},
    };
    for (const auto& c : cases) {
        std::vector<char*> env;
        std::vector<std::string> copy = c.in;
        // The cases are const and the call wants char*, so it gets pointers into a writable copy
        // that outlives it.
        for (std::string& e : copy) env.push_back(e.data());
        env.push_back(nullptr);
        char** built = Startd::buildEnviron(env.data());
        std::vector<std::string> got;
        // The result belongs to the caller and ends with a null pointer. Its entries are released
        // with free and the array itself with delete[]; the two must not be mixed up.
        for (char** e = built; *e; ++e) {
            got.emplace_back(*e);
            std::free(*e);
        }
        delete[] built;
        EXPECT_EQ(got, c.out);
    }
}

// A stream whose other end the test keeps.
struct Wire {
    int peer = -1;
    QvStream* stream = nullptr;
    Wire() {
        int sv[2];
        // EXPECT and not ASSERT, because the ASSERT macros return from the function, which a
        // constructor does not permit.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        stream = new QvStream(new FileDesc(sv[0]), 5);
    }
    ~Wire() {
        delete stream;
        // A test that closes the peer itself sets it to -1. Closing the number twice could hit a
        // descriptor opened in the meantime.
        if (peer >= 0) close(peer);
    }
};

// Runs each command through the real table, with the flag off and then on. With it off no command
// may be filtered, so the refused column matters only in the second round.
TEST(StartdShutdownFilter, RefusesStartdCommandsOnly) {
    // Every served command: refused while shutting down unless its handler
    // is outside the startd's bases or has a filter of its own (103 is the
    // framework's class, which reads its communique before any filter).
    const struct {
        int number;
        bool refused;
    } cases[] = {
        {XEventCmd, true},         {InitiateExecCmd, true},       {VacateJobCmd, true},
        {KillJobCmd, true},        {DrainCmd, true},              {DrainClassCmd, true},
        {FlushCmd, true},          {SuspendCmd, true},            {ResumeCmd, true},
        {ResumeClassCmd, true},    {PassOpenSocketCmd, true},     {SpawnParallelTaskManagerCmd, true},
        {AcctEventCmd, true},      {CMnotifyCmd, true},           {RegMgrNotifyCmd, true},
        {RESDnotifyCmd, true},     {SendJobStepCmd, true},        {AvailableStarterCmd, true},
        {JobStatusCmd, false},     {CompleteJobCmd, true},        {StepLimitCmd, true},
        {VerifyStartdCmd, true},   {SwitchTableFailureCmd, true}, {JobPreemptCmd, true},
        {JobResumeCmd, true},      {CkptUpdateCmd, false},        {CkptOrderCmd, false},
        {QueryWlmStatCmd, true},   {QueryJobsCmd, false},         {UserTasksTerminatedTx, false},
        {JobModifyCmd, true},      {MoveSpoolJobsCmd, true},      {HierarchicalStatusCmd, false},
        {HierarchicalAcctCmd, false}, {SpawnMpichParallelTaskCmd, true}, {AdapterHeartbeatCmd, true},
        {NetworkTableCmd, true},   {PingCmd, false},              {NTBLAlertCmd, false},
        {MigrateOrderCmd, false},  {MigrateDataCmd, true},        {SpawnSSHDCmd, true},
        {StartdVerifyAckCmd, false}, {WzBlockFreeCmd, false},     {ConfirmStartdDrainCmd, true},
        {TerminateTasksOfGroupTx, false},
    };
    Startd s(1);
    ASSERT_EQ(initWith(s, {"-f"}), 0);
    Machine* m = Machine::get_machine("filter-peer");
    for (int shutting : {0, 1}) {
        s.shutting_down = shutting;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.number) + (shutting ? " shutting down" : ""));
            LogCapture log(D_ALWAYS | 0x8);
            // A fresh pair for each command, because a handler may read from its stream, write to
            // it or leave it unusable.
            Wire w;
            // Nothing more comes: a handler past the filter reads the end at
            // once instead of waiting out the stream's time-out.
            shutdown(w.peer, SHUT_WR);
            s.commandTable()->execute(c.number, *w.stream, m, nullptr);
            // The log line is the evidence. The return value of execute is not looked at, since a
            // handler that passes the filter may still fail on the empty stream.
            bool filtered = log.take().find("Filter prevented transaction from executing.") != std::string::npos;
            EXPECT_EQ(filtered, shutting && c.refused);
        }
    }
    // get_machine hands out a counted reference, which is given back after the last use.
    m->rel_ref(nullptr);
}

// Runs the acknowledgment with a live peer and with one that has gone. The request flag is cleared
// in both cases, so a reply that cannot be sent does not start the asking again.
TEST(StartdVerifyAck, AnswersOneAndStopsAsking) {
    for (bool peer_gone : {false, true}) {
        SCOPED_TRACE(peer_gone);
        Startd s(1);
        ASSERT_EQ(initWith(s, {"-f"}), 0);
        s.shutting_down = 1;  // 264 is still served while shutting down
        Machine* m = Machine::get_machine("ack-peer");
        Wire w;
        if (peer_gone) {
            close(w.peer);
            // Marks the descriptor as closed, so that the destructor of Wire leaves it alone.
            w.peer = -1;
        }
        LogCapture log(D_ALWAYS | 0x100000);
        int rc = s.commandTable()->execute(StartdVerifyAckCmd, *w.stream, m, nullptr);
        EXPECT_FALSE(s.verification_needed.load());
        std::string text = log.take();
        EXPECT_NE(text.find("Startd verification request has been acknowledged by ack-peer."), std::string::npos)
            << text;
        // The return code follows the reply: 0 when it could not be sent, 1 when it went out.
        if (peer_gone) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(text.find("Cannot send acknowledgment to ack-peer."), std::string::npos) << text;
        } else {
            EXPECT_EQ(rc, 1);
            unsigned char rec[8] = {};
            // The whole reply is expected in one read, and the comparison below fixes its exact
            // bytes on the wire.
            ASSERT_EQ(read(w.peer, rec, sizeof rec), 8);
            const unsigned char want[8] = {0x80, 0, 0, 4, 0, 0, 0, 1};
            EXPECT_EQ(std::memcmp(rec, want, 8), 0);
        }
        m->rel_ref(nullptr);
    }
}

TEST(StartdVerifyNeeded, GivesUpAfterThreeRetries) {
    auto* t = new StartdVerifyNeededOutboundTransaction(3);
    // The test holds a reference of its own, so the object remains valid after the final attempt
    // answers DEQUEUE; the matching rel_ref is at the end.
    t->get_ref(nullptr);
    Machine* m = Machine::get_machine("rm-gone");
    t->setMachine(m);
    LogCapture log(D_ALWAYS | 0x100000);
    // The limit given to the constructor is inclusive: attempts 1, 2 and 3 are retried, and the
    // fourth gives up.
    for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_EQ(t->reInit(attempt), OutboundTransAction::RETRY);
    std::string text = log.take();
    EXPECT_EQ(text.find("Maximum attempts"), std::string::npos);
    EXPECT_NE(text.find("Re-trying transaction to rm-gone."), std::string::npos) << text;
    // The earlier take() emptied the capture, so the message found next comes from this attempt
    // alone.
    EXPECT_EQ(t->reInit(4), OutboundTransAction::DEQUEUE);
    EXPECT_NE(log.take().find("Maximum attempts to send transaction to rm-gone failed. Transaction will not be "
                              "retried.\n"),
              std::string::npos);
    EXPECT_EQ(t->routeFlag(), 0x4C000107u);
    t->rel_ref(nullptr);
    m->rel_ref(nullptr);
}

}  // namespace
