// The resource manager's command table: every entry's number, name, driver,
// base and choice on the global control token; the local and outbound
// classes' choice; the commands users may send; the retry rule of 259.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <type_traits>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/FrameworkControlEntries.h"
#include "fwork/ProtocolResetCommand.h"
#include "fwork/QvUserCommand.h"
#include "resmgr/EnergyTransactions.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/QueryTransactions.h"
#include "resmgr/RegistrationTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ScheddResetCommand.h"
#include "resmgr/ScheddTransactions.h"
#include "resmgr/RegionManagerTransactions.h"
#include "resmgr/StartdRegionTransactions.h"
#include "resmgr/VerifyTransactions.h"
#include "sdo/Element.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "security/CommandPermission.h"
#include "security/PeerIdentity.h"
#include "thread/Thread.h"

namespace {

enum class Base { Col, User, QvUser, Inbound };

// The order of the tests matters: UserCommand derives from QvUserCommand, so asking for
// QvUserCommand first would report QueryJobs as QvUser instead of User. A class that matches none
// of the three counts as Inbound without a check of its own.
template <class T>
Base baseOf() {
    if (std::is_base_of_v<InboundColTransAction, T>) return Base::Col;
    if (std::is_base_of_v<UserCommand, T>) return Base::User;
    if (std::is_base_of_v<QvUserCommand, T>) return Base::QvUser;
    return Base::Inbound;
}

// Whether set_thread_control, called on a worker while this thread holds the
// token, waits for it. The worker's own hold afterwards is the proof.
template <class T>
bool waitsForToken(T* t) {
    Thread::gainControl();
    // The async policy is needed: a deferred task would run on this thread inside get(), where the
    // token could not be contended for.
    auto worker = std::async(std::launch::async, [t] {
        t->set_thread_control();
        const bool held = Thread::hasControl();
        // Gives the token back before the worker ends, so that the next case can take it on this
        // thread.
        Thread::loseControl();
        return held;
    });
    // A class that keeps control blocks in set_thread_control, so the 50 ms run out and waited is
    // true. One that gives control up finishes at once with held false, and waited is false.
    bool waited = worker.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    // Has to come before get(): a worker blocked on the token could not finish while this thread
    // holds it, and both would wait for ever.
    Thread::loseControl();
    const bool held = worker.get();
    EXPECT_EQ(waited, held) << "a transaction that waits for the token takes it";
    return held;
}

// One expected table entry. The field base is the value written by hand in the test, while
// class_base is what baseOf finds from the class itself; the test compares the two.
struct Row {
    int number;
    const char* name;
    CommandHandler driver;
    Base base;
    Base class_base;
    bool keeps_control;
    bool (*waits)(QvStream&, Machine*);
};

template <class T>
Row row(int number, const char* name, Base base, bool keeps) {
    // The lambda captures nothing and so converts to the plain function pointer in Row. The
    // transaction is built only when waits is called, once a stream and a machine exist, and is
    // deleted there because no dispatcher takes it over.
    return {number, name, &CommandDriver<T>::run, base, baseOf<T>(), keeps, [](QvStream& s, Machine* m) {
                T* t = new T(s, m);
                bool w = waitsForToken(t);
                delete t;
                return w;
            }};
}

TEST(ResMgrCommandTable, EveryEntryOnItsBaseWithItsTokenChoice) {
    ResMgrDaemon d;
    d.registerCommands();
    CommandTable* t = d.commandTable();
    const Row rows[] = {
        row<GetActiveScheddsInboundTransaction>(14, "GetActiveScheddsCmd", Base::User, true),
        row<QueryClusters>(18, "QueryClusters", Base::User, true),
        row<ScheddInfoInboundTransaction>(19, "ScheddInfo", Base::Col, false),
        row<StartdInfoInboundTransaction>(20, "StartdInfo", Base::Col, false),
        row<ScheddResetCommand>(22, "ScheddReset", Base::Inbound, true),
        row<ScheddShutdownCommand>(24, "ScheddShutdown", Base::Col, true),
        row<StartdShutdownCommand>(27, "StartdShutdown", Base::Col, true),
        row<QueryJobs>(31, "QueryJobs", Base::User, false),
        row<QueryMachines>(32, "QueryMachines", Base::User, false),
        row<VerifyStartdsInboundTransaction>(50, "VerifyStartdCmd", Base::Inbound, false),
        row<CMnotifyCommand>(67, "CMnotifyResd", Base::Col, false),
        row<SendAllAdaptersInboundTransaction>(120, "SendAllAdapters", Base::Col, false),
        row<MoveSpoolJobsInboundTransaction>(156, "MoveSpoolJobs", Base::Inbound, true),
        row<RegMgrNotifyCommand>(189, "RegMgrNotifyCmd", Base::Col, false),
        row<RmRegistrationInboundTransaction>(202, "RegisterScheduler", Base::QvUser, true),
        row<RmdEventInboundTransaction>(203, "RmApiEvent", Base::Inbound, true),
        row<HeartbeatStatusInboundTransaction>(206, "HeartbeatStatus", Base::Col, false),
        row<QueryRegions>(207, "QueryRegions", Base::User, false),
        row<RegMgrInfoInboundTransaction>(208, "RegionMgrInfo", Base::Col, false),
        row<QueryRegisteredHostsInboundTransaction>(223, "QueryRegisteredHosts", Base::Col, false),
        row<EventQueueDisabledInboundTransaction>(225, "EventQueueDisabled", Base::Inbound, true),
        row<ForwardStartdInfoInboundTransaction>(228, "ForwardStartdInfo", Base::Col, false),
        row<QueryMachineGroup>(230, "QueryMachineGroup", Base::User, false),
        row<QueryJobQueueSummary>(231, "QueryJobQueueSummary", Base::User, false),
        row<QueryMachineVersionCommand>(234, "QueryMachineVersion", Base::Inbound, false),
        row<JobEligibleInboundTransaction>(235, "JobEligible", Base::Inbound, false),
        row<QueryEnergyTags>(247, "QueryEnergyTag", Base::User, false),
        row<RmDeleteETagCmdInboundTransaction>(248, "DeleteEnergyTag", Base::Inbound, false),
        row<GetEnergyCoEfficientsCommand>(249, "GetNodeCoEfficients", Base::Col, false),
        row<SendPowerModeCmdInboundTransaction>(257, "SendPowerModeCmd", Base::Inbound, false),
        row<ChangePowerModeCmdInboundTransaction>(258, "ChangePowerModeCmd", Base::Inbound, false),
        row<StartdVerifyNeededInboundTransaction>(263, "StartdVerifyNeeded", Base::Inbound, false),
        row<GetPowerStateInboundTransaction>(266, "GetPowerStateCmd", Base::Inbound, false),
        row<ConfirmStartdDrainInboundTransaction>(268, "ConfirmStartdDrainCmd", Base::Inbound, false),
        // The framework's control entries.
        row<InProtocolResetCommand>(36, "ProtocolReset", Base::Inbound, true),
        row<ControlLogCommand>(111, "ControlLog", Base::Inbound, true),
        row<ControlSavelogCommand>(112, "ControlSavelog", Base::Inbound, true),
        row<DumpLogsCommand>(170, "DumpLogs", Base::Inbound, true),
        row<DumpLocksCommand>(229, "DumpLocks", Base::Inbound, true),
    };
    // 35 registrations, 231 twice: 34 entries, and the framework's 5.
    int registered = 0;
    // Counts the valid slots of the whole table, not just the numbers listed above, so that a
    // command registered without a row here is noticed.
    for (int i = 0; i < t->table_size(); ++i) registered += t->is_valid(i) ? 1 : 0;
    // Together with the row count and the validity check of each row below, this shows that the
    // table and the list hold the same 39 numbers: 34 of the daemon and 5 of the framework.
    EXPECT_EQ(registered, 39);
    EXPECT_EQ(std::size(rows), 39u);
    EXPECT_FALSE(t->is_valid(21));

    // An empty buffer will do, because the rows only construct their transaction and call
    // set_thread_control; no do_command runs that would read a request.
    datum empty;
    QvStream s(&empty, XDR_DECODE);
    Machine* m = QvMachine::get_machine("rm-table-peer");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        EXPECT_TRUE(t->is_valid(r.number));
        EXPECT_STREQ(t->name(r.number), r.name);
        // Each class has its own instance of the CommandDriver template, so comparing the function
        // pointers shows that the number leads to the intended class and not merely to an entry
        // with the right name.
        EXPECT_EQ(t->table[r.number].run, r.driver);
        EXPECT_EQ(r.class_base, r.base);
        // Row 14 expects true, so its transaction must end up holding the token; row 19 expects
        // false, so its transaction must come back without it.
        EXPECT_EQ(r.waits(s, m), r.keeps_control);
    }
}

TEST(ResMgrCommandTable, LocalAndOutboundClassesTokenChoice) {
    ResMgrDaemon d;
    auto* m = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine("rm-local-peer"));
    // Stops the test here if the record is of another class, since the transactions below would
    // otherwise be built on a null machine.
    ASSERT_NE(m, nullptr);
    Vector<string> nodes(0, 5);
    const struct {
        const char* name;
        OutboundTransAction* t;
        bool keeps;
    } cases[] = {
        {"ScheddInfoLocalTransaction", new ScheddInfoLocalTransaction(m, nullptr), true},
        {"StartdInfoLocalTransaction", new StartdInfoLocalTransaction(m, nullptr), false},
        {"StartdShutdownLocalTransaction", new StartdShutdownLocalTransaction(m), false},
        {"SendAllAdaptersLocalTransaction", new SendAllAdaptersLocalTransaction(m, nullptr), false},
        {"HeartbeatStatusLocalTransaction", new HeartbeatStatusLocalTransaction(m, nullptr), false},
        {"ForwardStartdInfoLocalTransaction", new ForwardStartdInfoLocalTransaction(m, nullptr), false},
        {"ChgPowerStateRetCodeOutboundTransaction", new ChgPowerStateRetCodeOutboundTransaction(nodes, 1, string()),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Of the seven classes only ScheddInfoLocalTransaction is expected to hold the token
        // afterwards; the other six must return without it.
        EXPECT_EQ(waitsForToken(c.t), c.keeps);
        // The transactions are never queued, so the test still owns them and deletes each one
        // itself.
        delete c.t;
    }
}

TEST(ResMgrCommandTable, UsersMaySendOnlyTheirCommands) {
    ResMgrDaemon d;
    d.registerCommands();
    CommandTable* t = d.commandTable();
    // The full list of what a user may send. A command newly opened to users, or closed to them,
    // makes the loop below fail until its number is added or removed here.
    const std::set<int> from_users = {18, 31, 32, 202, 203, 207, 225, 230, 231, 247, 248, 258};
    PeerIdentity user;
    user.kind = PeerIdentity::User;
    user.uid = 1000;
    user.userName = "alice";
    const PeerIdentity daemon = PeerIdentity::daemon();
    const CommandPermission& p = CommandPermission::process();
    for (int i = 0; i < t->table_size(); ++i) {
        if (!t->is_valid(i)) continue;
        // Checks both directions: for 31 the count is 1 and the user must be admitted, for 19 it
        // is 0 and the user must be refused. The daemon identity must pass for every registered
        // number.
        EXPECT_EQ(p.admits(user, i), from_users.count(i) == 1) << i;
        EXPECT_TRUE(p.admits(daemon, i)) << i;
    }
    // The reports and the reset are refused before dispatch; the master's,
    // a schedd's and the configuration host's requests too.
    for (int i : {19, 20, 22, 14, 156, 223, 234}) EXPECT_FALSE(p.admits(user, i)) << i;
    EXPECT_TRUE(p.admits(user, 31));
}

TEST(ChgPowerStateRetCode, BuiltForEveryNodeAndTriedThreeTimes) {
    Vector<string> nodes(0, 5);
    nodes.insert(string("n1"));
    nodes.insert(string("n2"));
    // The constructor with a single code repeats it for every node: two nodes and code 2 give a
    // _statelist of 2, 2.
    ChgPowerStateRetCodeOutboundTransaction one(nodes, 2, string("s.1.0"));
    EXPECT_EQ(one.getCommand(), 259);
    ASSERT_EQ(one._statelist.size(), 2);
    EXPECT_EQ(one._statelist[0], 2);
    EXPECT_EQ(one._statelist[1], 2);
    EXPECT_EQ(one._nodelist.size(), 2);
    EXPECT_EQ(one._stepid, string("s.1.0"));
    Vector<int> codes(0, 5);
    codes.insert(1);
    codes.insert(8);
    // The constructor with a list keeps one code per node by position, so n1 has 1 and n2 has 8.
    // The empty step id must stay empty.
    ChgPowerStateRetCodeOutboundTransaction each(nodes, codes, string());
    ASSERT_EQ(each._statelist.size(), 2);
    EXPECT_EQ(each._statelist[1], 8);
    EXPECT_EQ(each._stepid.length(), 0);
    // After the first and second failed attempts it goes again; after the
    // third it is dropped.
    EXPECT_EQ(each._retries, 3);
    // The argument is the number of attempts made so far, measured against _retries: 1 and 2 are
    // below 3 and give RETRY, 3 reaches it and gives DEQUEUE.
    EXPECT_EQ(each.reInit(1), OutboundTransAction::RETRY);
    EXPECT_EQ(each.reInit(2), OutboundTransAction::RETRY);
    EXPECT_EQ(each.reInit(3), OutboundTransAction::DEQUEUE);
}

TEST(ResMgrQueries, EndingIntegerByUser) {
    auto admins = [] { return std::vector<string>{string("qvadmin")}; };
    // The source of administrators is a static member shared by the whole process, so it is kept
    // here and put back at the end for the tests that run later.
    std::vector<string> (*saved)() = UserCommand::administratorsSource;
    UserCommand::administratorsSource = admins;
    const struct {
        const char* user;
        int ending;
    } cases[] = {{"", 2}, {"qvadmin", 1}, {"alice", 0}, {"QVADMIN", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        datum out;
        {
            // The encoding stream lives only in this inner block, so it is gone before the same
            // datum is opened for reading.
            QvStream s(&out, XDR_ENCODE);
            QueryJobs q(s, nullptr);
            // Set directly, since no request is decoded here that could supply the user.
            q.CmdUser = string(c.user);
            // The result 1 means that both the integer and the end of record went out, so the
            // bytes in out are complete for decoding.
            EXPECT_EQ(q.send_ending_integer(), 1);
        }
        QvStream in(&out, XDR_DECODE);
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e));
        ASSERT_NE(e, nullptr);
        // Starts at a value that no case expects, so a conversion that leaves v alone cannot pass
        // for a right answer.
        int v = -1;
        e->to_int(v);
        Element::discard(e);
        EXPECT_EQ(v, c.ending);
        // In the XDR_FREE direction, routing releases memory instead of reading. It comes last
        // because the decoding above still needs the bytes that out holds.
        in.setDirection(XDR_FREE);
        in.route(&out);
    }
    UserCommand::administratorsSource = saved;
}

// The dispatcher always passes the sender's record; a report without one is
// the program's own fault and ends it.
TEST(ResMgrReportBaseDeathTest, AReportWithoutItsMachineEndsTheProcess) {
    // The threadsafe style starts the test binary afresh for the child instead of carrying on from
    // a bare fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process must exit by itself with code 1, so a crash by a signal on the null machine
    // would fail the test. The empty pattern accepts whatever is printed to the error output.
    EXPECT_EXIT(
        {
            datum empty;
            QvStream s(&empty, XDR_DECODE);
            auto* t = new StartdShutdownCommand(s, nullptr);
            t->reExecute();
        },
        testing::ExitedWithCode(1), "");
}

}  // namespace
