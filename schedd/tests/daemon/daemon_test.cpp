// Quarv_schedd as a program against peers playing the central manager and
// the resource manager: start-up, resets, machine reports, drain, flush and
// resume, manager changes, SIGHUP and SIGTERM.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ScheddNode.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "sdo/Element.h"
#include "standins/peer/PeerConnection.h"

namespace {

// A schedd with both managers; the resource manager hands out key base
// 0x00120000, the collector answers a fair-share interval of 0.
struct Running {
    // The node's destructor kills a schedd still running and removes its root, so a test that a
    // failed ASSERT ends early leaves neither process nor files behind.
    ScheddNode node;
    // The handlers are in place before the managers listen. The extra text is only appended to
    // config_text here; it reaches the program when start() writes the file, so a test may still
    // add settings between the two.
    explicit Running(const std::string& extra = "SCHEDD_INTERVAL = 1\nSCHEDD_DEBUG = 0x80000120020\n") {
        node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
        node.cm.on(ScheddInfoTransaction, [](Exchange& x) { x.answer(0); });
        node.startManagers();
        node.config_text += extra;
    }
};

// Sends a command that carries nothing to the schedd's stream port.
bool sendEmpty(ScheddNode& node, int command) {
    auto c = PeerConnection::tcp("127.0.0.61", node.port, "127.0.0.62");
    // True means the command was sent and the conversation ended, not that the schedd has carried
    // it out. A caller that needs the effect waits for its log line or for a report.
    if (!c || !c->send(Outgoing(command).from(QV_XactMaster).to(QV_XactSchedd))) return false;
    return c->endOfTransmission();
}

// Waits for a machine report to the collector that carries state. Reports
// composed before a command took effect may still arrive after it, so none
// is taken for the answer by its place in line; true when one came in time.
bool reportsState(ScheddNode& node, int state) {
    // One deadline covers the whole loop: each wait gets only what is left of the 30 seconds, so a
    // steady flow of reports with another state cannot prolong it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // The cast drops fractions, so with 0.4 ms left the result is 0 and the loop ends as timed
        // out.
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        auto got = node.cm.next(ScheddInfoTransaction, left);
        if (!got) return false;
        // A report that does not decode is passed over like one with another state, and the next
        // one is awaited.
        auto counts = ScheddNode::countsOf(*got);
        if (counts && counts->state == state) return true;
    }
}

TEST(ScheddProgram, StartsResetsBothManagersAndTakesTheKeyRange) {
    Running r;
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    auto cm_reset = r.node.cm.next(ScheddResetCmd);
    auto rm_reset = r.node.rm.next(ScheddResetCmd);
    ASSERT_TRUE(cm_reset);
    ASSERT_TRUE(rm_reset);
    // The routes differ in the top byte with the receiver, 0x23 towards the central manager and
    // 0x2c towards the resource manager, while the low part 0x16 is the same for this command.
    EXPECT_EQ(cm_reset->route, 0x23000016u);
    EXPECT_EQ(rm_reset->route, 0x2c000016u);
    EXPECT_TRUE(cm_reset->body.empty());
    // This is the 0x00120000 the resource manager's handler answered, printed as eight hex digits;
    // seeing it shows that the answer was read and used, not just received.
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "Setting job key range to 00120000.\n")) << ScheddNode::read(r.node.log());
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 1.\n"));
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

// Needs the one-second interval of Running's default settings: reportsState sees a new state only
// through a later report, and with 300 seconds it would run out of time first.
TEST(ScheddProgram, ReportsItsStateEveryIntervalAndDrainFlushResumeChangeIt) {
    Running r;
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    auto first = r.node.cm.next(ScheddInfoTransaction, 10000);
    ASSERT_TRUE(first);
    // The low part 0x13 is 19, the number of the machine report; the report to the resource
    // manager further down carries the same number behind 0x2c.
    EXPECT_EQ(first->route, 0x23000013u);
    auto counts = ScheddNode::countsOf(*first);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->state, scheddRunning);
    EXPECT_EQ(counts->total_jobs, 0);
    auto to_rm = r.node.rm.next(ScheddInfoTransaction, 10000);
    ASSERT_TRUE(to_rm);
    EXPECT_EQ(to_rm->route, 0x2c000013u);

    // Order matters: a resume follows the drain and the flush, so each row asks for a state other
    // than the one before it, and a command without effect cannot pass on the old state.
    const struct {
        int command;
        const char* log;
        int state;
    } steps[] = {
        {DrainCmd, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true\n", scheddDrained},
        {ResumeCmd, "RESUME_COMMAND: Schedd is resuming..\n", scheddRunning},
        {FlushCmd, "FLUSH_COMMAND: Schedd is flushing.\n", scheddFlushed},
        {ResumeCmd, "RESUME_COMMAND: Schedd is resuming..\n", scheddRunning},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command);
        // The resume line comes twice in the table. At the second resume the count is already 1,
        // so the wait is for 2; a plain search for the text would succeed at once on the first
        // line.
        const int before = r.node.count(s.log);
        ASSERT_TRUE(sendEmpty(r.node, s.command));
        ASSERT_TRUE(r.node.waitForCount(s.log, before + 1)) << ScheddNode::read(r.node.log());
        EXPECT_TRUE(reportsState(r.node, s.state)) << s.state;
    }
    // The write lock of the control commands was taken and given back.
    std::string log = ScheddNode::read(r.node.log());
    // One read of the log is enough here, since the loop has already waited for the line of each
    // command.
    EXPECT_NE(log.find("DrainInboundTransaction::log_trans_start(): Got Configuration write lock"), std::string::npos)
        << log;
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

// These commands are acknowledged with 0, where the accounting switches in the next test get 1.
// The integer and string sent along are arbitrary; just the answer is checked.
TEST(ScheddProgram, StubbedCommandsAnswerZero) {
    Running r;
    ASSERT_TRUE(r.node.startAndWait());
    for (int command : {ClusterFailureCmd, MigrateStartCmd}) {
        SCOPED_TRACE(command);
        auto c = PeerConnection::tcp("127.0.0.61", r.node.port, "127.0.0.62");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(command).from(QV_XactCM).to(QV_XactSchedd).putInt(7).putString("x")));
        EXPECT_EQ(c->readAck(), 0);
    }
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

TEST(ScheddProgram, AccountingSwitchesTakeIntegersOnly) {
    Running r("SCHEDD_INTERVAL = 300\n");
    ASSERT_TRUE(r.node.startAndWait());
    const struct {
        // A function rather than a ready element, so that each element is allocated when its own
        // case runs and is discarded at the end of that case.
        int command;
        Element* (*value)();
        const char* log;  // "" for nothing
    } cases[] = {
        {ControlAccountingCmd, [] { return Element::allocate_int(0); }, "Request received to disable accounting\n"},
        {ControlAccountingCmd, [] { return Element::allocate_int(1); }, "Request received to resume accounting\n"},
        {ControlAccountingCmd, [] { return Element::allocate_string("1"); }, ""},
        {ControlReservationAccountingCmd, [] { return Element::allocate_int(0); },
         "Request received to disable reservation accounting\n"},
        {ControlReservationAccountingCmd, [] { return Element::allocate_int(7); },
         "Request received to resume reservation accounting\n"},
    };
    int total = 0;
    for (const auto& c : cases) {
        Element* e = c.value();
        auto conn = PeerConnection::tcp("127.0.0.61", r.node.port, "127.0.0.62");
        ASSERT_TRUE(conn);
        // The lambda holds just the pointer, so the element has to live until send has returned;
        // it is discarded after that.
        ASSERT_TRUE(conn->send(Outgoing(c.command).from(QV_XactMaster).to(QV_XactSchedd).put([e](QvStream& s) {
            return s.route(e) != 0;
        })));
        // The answer is 1 for the string element too, so it does not tell whether the switch was
        // taken. That shows only in the log.
        EXPECT_EQ(conn->readAck(), 1);
        conn->endOfTransmission();
        Element::discard(e);
        // A case with an empty text has no line to wait for; it is covered by the total after the
        // loop.
        if (*c.log) {
            ++total;
            EXPECT_TRUE(r.node.waitFor(r.node.log(), c.log)) << c.log;
        }
    }
    // Four of the five cases log a line with this common beginning, so the count must be 4. A line
    // caused by the string element would make it 5.
    EXPECT_EQ(r.node.count("Request received to "), total);
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

// With an interval of 300 seconds no periodic report falls into the ten seconds waited below, so
// the one that arrives was caused by the notification.
TEST(ScheddProgram, NewManagersGetTheMachineReport) {
    Running r("SCHEDD_INTERVAL = 300\n");
    // The new managers are the same peers under other names.
    r.node.write("etc/hosts", "127.0.0.61 sched61\n127.0.0.62 cm62 cmnew\n127.0.0.63 rm63 rmnew\n");
    // start() writes the configuration and admin files but leaves etc/hosts alone, so the host
    // table written above is the one the program reads.
    ASSERT_TRUE(r.node.startAndWait());
    for (auto [command, peer] : {std::pair{CMnotifyCmd, &r.node.cm}, std::pair{RESDnotifyCmd, &r.node.rm}}) {
        SCOPED_TRACE(command);
        auto c = PeerConnection::tcp("127.0.0.61", r.node.port, "127.0.0.62");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(command).from(QV_XactMaster).to(QV_XactSchedd)
                                .putString(command == CMnotifyCmd ? "cmnew" : "rmnew")));
        c->endOfTransmission();
        EXPECT_TRUE(peer->next(ScheddInfoTransaction, 10000));
    }
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

TEST(ScheddProgram, SigtermTellsCollectorThenResourceManagerAndExitsZero) {
    Running r;
    ASSERT_TRUE(r.node.startAndWait());
    // The signal waits until the schedd has reached the resource manager, so the shutdown does not
    // cut into the start-up exchange.
    ASSERT_TRUE(r.node.rm.next(ScheddResetCmd));
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
    // stop() has already waited for the program to end, so a short timeout is enough for the two
    // notices.
    auto to_cm = r.node.cm.next(ScheddShutdownCmd, 1000);
    auto to_rm = r.node.rm.next(ScheddShutdownCmd, 1000);
    ASSERT_TRUE(to_cm);
    ASSERT_TRUE(to_rm);
    EXPECT_EQ(to_cm->route, 0x23000018u);
    EXPECT_EQ(to_rm->route, 0x2c000018u);
    std::string log = ScheddNode::read(r.node.log());
    size_t a = log.find("Quarv_schedd shutting down now.\n");
    size_t b = log.find("schedd shutting down with 0 jobs on the queue.\n");
    size_t c = log.find("Shutdown completed. Exiting now.\n");
    // A line not found gives npos, the largest size_t. If the first or second is missing, one of
    // the comparisons fails, but a missing third would pass b < c, hence its own check.
    EXPECT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(c, std::string::npos) << log;
}

TEST(ScheddProgram, AbsentManagersNeverBlockTheShutdown) {
    ScheddNode node;
    // Both managers are named in the configuration with ports where nothing listens. stop() would
    // give -2 after a minute, so a 0 also says that the program ended by itself within that time.
    node.startManagers(false, false);
    ASSERT_TRUE(node.startAndWait());
    EXPECT_EQ(node.stop(SIGTERM), 0);
    EXPECT_NE(ScheddNode::read(node.log()).find("Shutdown completed. Exiting now.\n"), std::string::npos)
        << ScheddNode::read(node.log());
}

TEST(ScheddProgram, SecondSignalDuringTheWaitExitsAtOnce) {
    ScheddNode node;
    // A collector that accepts and never speaks holds the first notice.
    int quiet = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind lets the kernel choose a free one; getsockname below reads it back
    // for the configuration.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.62", &a.sin_addr);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing here calls accept: the kernel completes connections in the backlog, so the schedd's
    // connect succeeds and it then waits for a peer that stays silent.
    ASSERT_EQ(listen(quiet, 8), 0);
    ASSERT_EQ(getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The settings are written by hand because startManagers would name either a peer that is
    // served or a port that refuses, and neither holds the notice.
    node.config_text += "CENTRAL_MANAGER_HOST = cm62\nCENTRAL_MANAGER_STREAM_PORT = " +
                        std::to_string(ntohs(a.sin_port)) + "\nSCHEDD_INTERVAL = 300\n";
    ASSERT_TRUE(node.startAndWait());
    // A plain kill, since stop() would also wait for the exit and leave no running program for the
    // second signal.
    kill(node.pid, SIGTERM);
    ASSERT_TRUE(node.waitFor(node.log(), "Quarv_schedd shutting down now.\n"));
    // The log line comes before the wait for the collector; the pause gives the schedd time to get
    // into that wait, so that the second signal meets it there.
    usleep(200000);
    EXPECT_EQ(node.stop(SIGTERM), 0);
    // The last line of an orderly shutdown must be missing: with it, the exit code 0 would come
    // from the normal path and not from the second signal.
    EXPECT_EQ(ScheddNode::read(node.log()).find("Shutdown completed."), std::string::npos);
    // Closed only after the program has ended, because closing the listener earlier would break
    // the pending connection and release the held notice.
    close(quiet);
}

TEST(ScheddProgram, SighupRereadsAndRearmsTheTimers) {
    Running r("SCHEDD_INTERVAL = 300\nSCHEDD_DEBUG = 0x80000100020\n");
    ASSERT_TRUE(r.node.startAndWait());
    ASSERT_TRUE(r.node.waitFor(r.node.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 300.\n"));
    // The baseline: with 300 seconds no report comes within 1.5 seconds of start-up, so the
    // reports after the signal can be put down to the new interval.
    EXPECT_FALSE(r.node.cm.next(ScheddInfoTransaction, 1500));
    std::string cfg = r.node.config_text;
    // 21 is the length of "SCHEDD_INTERVAL = 300", so the whole setting is replaced and the rest
    // of the text stays as it was.
    r.node.config_text.replace(cfg.find("SCHEDD_INTERVAL = 300"), 21, "SCHEDD_INTERVAL = 1");
    // start() writes this file only at launch; for a running schedd the changed text has to be
    // written here, before the signal that makes it read again.
    r.node.write("etc/Quarv_config", r.node.config_text);
    kill(r.node.pid, SIGHUP);
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 1.\n"));
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "NVX: "));
    // Reports now come every second.
    EXPECT_TRUE(r.node.cm.next(ScheddInfoTransaction, 10000));
    // A second report shows that the timer repeats; one alone would show only that something was
    // sent after the reread.
    EXPECT_TRUE(r.node.cm.next(ScheddInfoTransaction, 10000));
    // The dumps go to the log's directory, as new files.
    EXPECT_TRUE(std::filesystem::exists(r.node.root + "/log/SCHEDD.QvStep"));
    EXPECT_TRUE(std::filesystem::exists(r.node.root + "/log/SCHEDD.QvReservation"));
    EXPECT_EQ(r.node.stop(SIGTERM), 0) << ScheddNode::read(r.node.root + "/stderr");
}

TEST(ScheddProgram, SighupDumpsNeverFollowALink) {
    Running r("SCHEDD_INTERVAL = 300\n");
    std::string victim = r.node.root + "/victim";
    r.node.write("victim", "keep");
    // The link is laid before start-up under the name the dump will use, so the reread finds it
    // already there.
    std::filesystem::create_symlink(victim, r.node.root + "/log/SCHEDD.QvStep");
    ASSERT_TRUE(r.node.startAndWait());
    // Start-up logs the same line: the reread's is the one after it, and
    // the dumps are written before it.
    const char* const rearmed = "init_wakeup_timers: Set SCHEDD_INTERVAL to 300.\n";
    ASSERT_TRUE(r.node.waitForCount(rearmed, 1));
    const int before = r.node.count(rearmed);
    kill(r.node.pid, SIGHUP);
    ASSERT_TRUE(r.node.waitForCount(rearmed, before + 1));
    // is_symlink looks at the name itself, where exists would follow the link to the target.
    // Together with the unchanged "keep" this shows that the dump was not written through the
    // link.
    EXPECT_FALSE(std::filesystem::is_symlink(r.node.root + "/log/SCHEDD.QvStep"));
    EXPECT_EQ(ScheddNode::read(victim), "keep");
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

// The failure's own lines and those before it stay in the log buffer's dump.
TEST(ScheddProgram, SpoolFaultsEndStartUpThroughTheShutdown) {
    const struct {
        const char* fault;
        int rc;
        const char* text;
        std::vector<std::string> dumped;
    } cases[] = {
        {"create", 1, "The job queue cannot be created.\n", {"The job queue cannot be created.\n"}},
        {"read", 28, "Shutdown completed. Exiting now.\n",
         {"**          QUARV_SCHEDD STARTING UP          **\n",
          "SPOOL ERROR: the reservation queue was not created. This process will exit now.\n"}},
    };
    // The binary takes the fault to produce from the environment. "create" has to end with code 1
    // and "read" with 28; both still pass through the shutdown and leave a dump.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ScheddNode node;
        node.program = QV_FAILING_SPOOL_BIN;
        node.extra_env.push_back(std::string("QV_TEST_SPOOL_FAULT=") + c.fault);
        // start() and not startAndWait(): the program is expected to end by itself, and the ports
        // waited for there need not ever open.
        node.start();
        // wait() gives 128 plus the signal number for a crash and 127 when the program could not
        // be executed, so neither passes for the expected code.
        EXPECT_EQ(node.wait(), c.rc);
        std::string log = ScheddNode::read(node.log());
        EXPECT_NE(log.find(c.text), std::string::npos) << log;
        EXPECT_NE(log.find("Quarv_schedd shutting down now.\n"), std::string::npos) << log;
        const std::string dump = ScheddNode::read(node.log() + ".dump");
        size_t at = 0;
        for (const std::string& line : c.dumped) {
            // Each search begins where the previous line was found, which checks the order as well
            // as the presence. After a miss the position is npos, and a following search fails
            // too.
            at = dump.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << dump;
        }
        EXPECT_NE(dump.find("Quarv_schedd shutting down now.\n"), std::string::npos) << dump;
    }
}

// SCHEDD_LOG_BUFFER 0: no buffer, nothing dumped.
TEST(ScheddProgram, NoLogBufferNoDump) {
    // The same "read" fault leaves a dump in the test above, so its absence here comes from the
    // buffer size of 0; the exit code 28 stays the same.
    ScheddNode node;
    node.program = QV_FAILING_SPOOL_BIN;
    node.extra_env.push_back("QV_TEST_SPOOL_FAULT=read");
    node.config_text += "SCHEDD_LOG_BUFFER = 0\n";
    node.start();
    EXPECT_EQ(node.wait(), 28);
    EXPECT_NE(ScheddNode::read(node.log()).find("SPOOL ERROR:"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(node.log() + ".dump"));
}

TEST(ScheddProgram, SimulatorModeOnlyForOne) {
    for (const char* value : {"1", "0", "yes", ""}) {
        SCOPED_TRACE(value);
        ScheddNode node;
        node.extra_env.push_back(std::string("QV_SIMULATOR=") + value);
        node.config_text += "SCHEDD_DEBUG = 0x20000000000\n";
        ASSERT_TRUE(node.startAndWait());
        // The log is read once, without waiting: the mode line is expected to be written by the
        // time both ports listen.
        bool on = ScheddNode::read(node.log()).find("QV_SIMULATOR=1; running in simulator mode.\n") !=
                  std::string::npos;
        EXPECT_EQ(on, std::string(value) == "1");
        // Outside simulator mode the group members are resolved once.
        if (on) {
            // In simulator mode the thread must not have been entered at all, so the count is
            // taken as it stands.
            EXPECT_EQ(node.count("hostnameResolutionThread(): Entered"), 0);
        } else {
            // The resolving may still be under way when the ports open, hence the wait. sched61 is
            // the one machine that the admin file puts into the group frame1.
            EXPECT_TRUE(node.waitFor(node.log(), "hostnameResolutionThread(): resolving sched61\n"));
        }
        EXPECT_EQ(node.stop(SIGTERM), 0);
    }
}

// One switch of the master (111 or 112): its integer element; the answer.
std::optional<int> sendSwitch(ScheddNode& node, int command, int value) {
    // No connection, a failed send and a missing answer all come back empty, which is equal to no
    // number, so a caller comparing with 1 fails on each of them.
    auto c = PeerConnection::tcp("127.0.0.61", node.port, "127.0.0.62");
    if (!c) return std::nullopt;
    Element* e = Element::allocate_int(value);
    bool sent = c->send(Outgoing(command).from(QV_XactMaster).to(QV_XactSchedd).put([e](QvStream& s) {
        return s.route(e) != 0;
    }));
    Element::discard(e);
    // The answer is read before the conversation is ended, and only if the command went out;
    // otherwise there is nothing to wait for.
    std::optional<int> ack = sent ? c->readAck() : std::nullopt;
    c->endOfTransmission();
    return ack;
}

// The master's control entries that the framework serves in the schedd: the
// log switch stops and resumes its lines (the saved-log switch's own line
// is the probe), the log buffer keeps what the log did not show, the lock
// dump and the protocol reset.
TEST(ScheddProgram, TheFrameworksControlEntries) {
    Running r("SCHEDD_INTERVAL = 300\nSCHEDD_LOG_BUFFER = 65536\nSCHEDD_DEBUG = 0x100000\n");
    ASSERT_TRUE(r.node.startAndWait()) << ScheddNode::read(r.node.root + "/stderr");
    const char* const disable = "Request received to disable save logs\n";
    const char* const resume = "Request received to resume save logs\n";
    const struct {
        int command;
        int value;
        const char* log;  // what the log holds once (nullptr: nothing new)
    } steps[] = {
        {ControlSavelogCmd, 0, disable},
        {ControlLogCmd, 0, "Logs being turned off\n\n--------------------\n\n"},
        {ControlSavelogCmd, 1, nullptr},  // its line goes to the buffer only
        {ControlLogCmd, 1, "++++++++++++++++++++\n\nResuming logs\n"},
        {ControlSavelogCmd, 1, resume},
    };
    for (const auto& s : steps) {
        std::string trace = std::to_string(s.command);
        trace += " ";
        trace += std::to_string(s.value);
        SCOPED_TRACE(trace);
        // The switch that turns the log off and the one whose line the log does not show are
        // answered with 1 as well, so the answer says nothing about logging.
        EXPECT_EQ(sendSwitch(r.node, s.command, s.value), 1);
        // Each line is written before the answer goes.
        if (s.log) {
            EXPECT_EQ(r.node.count(s.log), 1) << ScheddNode::read(r.node.log());
        }
    }
    // The resume switch was sent twice, once with the log off and once with it on. A count of 2
    // would mean that the first one had reached the log after all.
    EXPECT_EQ(r.node.count(resume), 1) << ScheddNode::read(r.node.log());

    // 170 and 229 are not answered; the end of the conversation closes.
    for (int command : {DumplogsCmd, DumplocksCmd}) {
        auto c = PeerConnection::tcp("127.0.0.61", r.node.port, "127.0.0.62");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(command).from(QV_XactMaster).to(QV_XactSchedd)));
        c->endOfTransmission();
        // With no answer to read, the schedd closing its end is the sign that it is done with the
        // command; the dump is read below without a further wait.
        EXPECT_TRUE(c->waitClosed(20000)) << command;
    }
    EXPECT_TRUE(r.node.waitFor(r.node.log() + ".locks", "===== Locks held at "));
    const std::string dump = ScheddNode::read(r.node.log() + ".dump");
    // The buffer kept both saved-log lines, the one the log missed too.
    const size_t off = dump.find("Logs being turned off");
    ASSERT_NE(off, std::string::npos) << dump;
    // The search starts at the line that turned the log off and the hit must lie before "Resuming
    // logs", so it is the line of the third step and not that of the fifth.
    const size_t missed = dump.find(resume, off);
    EXPECT_NE(missed, std::string::npos) << dump;
    EXPECT_LT(missed, dump.find("Resuming logs", off)) << dump;

    // 36: the version goes on the record of the host named; a host without
    // a record gets none.
    for (const char* host : {"cm62", "ghost"}) {
        // cm62 is the central manager named in the configuration, while ghost stands in neither
        // the host table nor the configuration. Both conversations are simply closed, so the
        // difference shows only in the log.
        auto c = PeerConnection::tcp("127.0.0.61", r.node.port, "127.0.0.62");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(ProtocolResetCmd)
                                .from(QV_XactMaster)
                                .to(QV_XactSchedd)
                                .putString(host)
                                .putInt(230)
                                .putInt(0)
                                .putInt(3)));
        c->endOfTransmission();
        EXPECT_TRUE(c->waitClosed(20000)) << host;
    }
    // The three integers sent, 230, 0 and 3, come back in the line as "230 (0 3)", which shows
    // that they were read in the order they were put.
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "ProtocolReset: host cm62 now speaks protocol version 230 (0 3).\n"))
        << ScheddNode::read(r.node.log());
    EXPECT_TRUE(r.node.waitFor(r.node.log(), "ProtocolReset: no record of host ghost, version 230 (0 3) not kept.\n"));
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

}  // namespace
