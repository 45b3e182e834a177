// ScheddReset (22) as the schedd sends it: the range it is answered, the
// resets that get no answer, a peer gone before the answer, and the schedd
// marked up after its answer; its version query (234).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "SpoolTestKit.h"
#include "config/QvMachine.h"
#include "fwork/CommandDriver.h"
#include "fwork/AllCommands.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ScheddTransactions.h"
#include "resmgr/ScheddResetCommand.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

using namespace rmtest;

namespace {

// Cannot be mistaken for a range: starts are multiples of 0x10000, and even the highest used here,
// 0x7fff0000, is positive as an int.
constexpr int NoAnswer = -1;

// The resource manager with its job key sets in a directory of their own.
struct Daemon {
    // Declared before the daemon so that it is destroyed after it; the key file's directory
    // outlasts the manager that uses it.
    TempDir dir;
    ResMgrDaemon d;
    std::vector<int> pauses;
    Daemon() {
        keys().setSpoolDirectory(dir.path.c_str());
        // Records the pause instead of sleeping, so a lock that is never obtained costs no real
        // time and the test can check how often the manager would have waited. The callback keeps
        // this object's address, so a Daemon must stay where it was built.
        keys().file().setRetryPause([this](int ms) { pauses.push_back(ms); });
    }
    JobKeySetManager& keys() { return d.getJobKeySetManager(); }
    std::string keysPath() const { return dir.file("keys"); }
};

// One 22 over a socket pair: the driver's stream on one end, the schedd's
// raw bytes on the other.
struct Reset {
    int peer = -1;
    std::unique_ptr<QvStream> rm;
    int result = -1;
    Reset() {
        int sv[2];
        // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be
        // used in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        rm.reset(new QvStream(new FileDesc(sv[0]), 5));
        peer = sv[1];
    }
    // Closes the schedd's end unless closePeer has already done so; the -1 it leaves behind
    // prevents a second close of a descriptor number that may be in use again by then. The other
    // end was handed to the stream's FileDesc.
    ~Reset() {
        if (peer >= 0) close(peer);
    }
    void closePeer() {
        close(peer);
        peer = -1;
    }
    // Runs the reset from the machine (as the command of the route word, when
    // one is given); the range answered, or NoAnswer when nothing came.
    int run(Machine* m, int command = 0) {
        rm->decode();
        if (command != 0) rm->routeFlag(OutboundTransAction::makeRouteFlag(QV_XactSchedd, QV_XactResd, command));
        // The command runs in this thread, so an answer is already in the socket when the driver
        // returns. That is why the poll below can use a timeout of 0 and still tell an answer from
        // none.
        result = CommandDriver<ScheddResetCommand>::run(*rm, m, nullptr);
        // With the schedd's end closed there is nothing to read from, so NoAnswer says nothing
        // about the command here; such a test has to look at result.
        if (peer < 0) return NoAnswer;
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return NoAnswer;
        // An answer is a four-byte record mark and a four-byte big-endian int. The range 0x10000
        // arrives as 80 00 00 04 00 01 00 00.
        unsigned char b[8];
        if (read(peer, b, sizeof b) != 8) return NoAnswer;
        EXPECT_EQ((b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]) & 0xffffffffu, 0x80000004u);  // one int, last fragment
        return static_cast<int>(static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7]);
    }
};

QvMachine* machine(const char* name, int fenced = 0) {
    QvMachine* m = QvMachine::get_machine(name);
    // Written on each call, because get_machine may hand back a machine used before, which would
    // otherwise keep its earlier fence mark.
    m->set_schedd_fenced(fenced);
    return m;
}

// Tests compare this before and after a reset, since the counter belongs to the machine and may
// not start at zero.
long failed(Machine* m) { return m->transactionCounter().getData(FAILED_IN_TRANSACTIONS); }

}  // namespace

TEST(ScheddReset, EachScheddItsOwnRangeAndAFencedOneNone) {
    Daemon daemon;
    daemon.keys().loadJobKeySets();
    // The order of the cases matters. The repeated sr-a gets its first block back, and the fenced
    // schedd uses none up, so sr-c gets 0x30000 and not 0x40000 or 0x50000.
    struct Case {
        const char* schedd;
        int fenced;
        int answer;
    } cases[] = {
        {"sr-a.example", 0, 0x10000},
        {"sr-b.example", 0, 0x20000},
        {"sr-a.example", 0, 0x10000},
        {"sr-fenced.example", 1, NoAnswer},
        {"sr-c.example", 0, 0x30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedd);
        QvMachine* m = machine(c.schedd, c.fenced);
        const long failed_before = failed(m);
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_COMMAND);
        Reset r;
        EXPECT_EQ(r.run(m), c.answer);
        // Discarding a fenced schedd's reset counts as success: the driver returns 1 and the
        // failure counter stays put, although nothing was sent.
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(failed(m), failed_before);
        const std::string text = log.text();
        const std::string name = c.schedd;
        EXPECT_NE(text.find("Got ScheddReset command from " + name + "\n"), std::string::npos);
        EXPECT_NE(text.find("@@@ ScheddReset machine " + name + "\n"), std::string::npos);
        const bool discarded =
            text.find("ScheddReset command for \"" + name + "\" discarded. Schedd has been fenced.\n") !=
            std::string::npos;
        // Compared both ways, so the line must be there for the fenced schedd and must be missing
        // for the others.
        EXPECT_EQ(discarded, c.fenced != 0);
        EXPECT_EQ(dynamic_cast<ResMgrMachine*>(m)->isSet(ResMgrMachine::SCHEDD_UP), c.fenced == 0);
    }
    EXPECT_EQ(daemon.keys().count(), 3);
}

TEST(ScheddReset, WithoutARangeTheScheddGetsNoAnswer) {
    struct Case {
        const char* what;
        const char* cause;  // the line that says why
        void (*prepare)(Daemon&);
    } cases[] = {
        {"every block taken", "getJobKeySet() ERROR - Ran out of free JobKeySets.\n",
         [](Daemon& d) {
             std::vector<unsigned char> body;
             for (uint32_t v : {238u, 0u, 0u, 1u}) putInt(body, v);
             // Fills each block that has a positive start. The last is 32767 * 0x10000 =
             // 0x7fff0000; one more would be 0x80000000, which is negative as a signed 32-bit int.
             for (int i = 1; i <= 32767; ++i) {
                 for (uint32_t v : {29u, 0u, 205u}) putInt(body, v);
                 std::string name = "s";
                name += std::to_string(i);
                putString(body, name);
                 putInt(body, static_cast<uint32_t>(i) * 0x10000u);
             }
             putInt(body, 55);
             putString(body, ".end of context list.");
             writeBytes(d.keysPath(), record(body));
             // The manager has to read the file after it is written, so that it knows all the
             // blocks are taken before the reset asks for one.
             d.keys().loadJobKeySets();
         }},
        {"an unreadable file", "JobKeySetManager::doLoadJobKeySets() ERROR routing version\n",
         [](Daemon& d) { writeBytes(d.keysPath(), {0x80, 0, 0}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Daemon daemon;
        // The first case also loads the file. The second only writes it, so the fault is met
        // during the reset itself; its three bytes are shorter than one four-byte record mark.
        c.prepare(daemon);
        QvMachine* m = machine("sr-late.example");
        LogCapture log(D_ALWAYS);
        Reset r;
        EXPECT_EQ(r.run(m), NoAnswer);
        const std::string text = log.text();
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        EXPECT_NE(text.find("Request for job key range for sr-late.example failed.\n"), std::string::npos) << text;
    }
}

TEST(ScheddReset, AKnownScheddIsAnsweredWhileAnotherProcessHoldsTheFile) {
    Daemon daemon;
    daemon.keys().loadJobKeySets();
    QvMachine* known = machine("sr-known.example");
    {
        Reset r;
        ASSERT_EQ(r.run(known), 0x10000);
    }
    // Taken after the first reset, because that one had to save its new block to the file and
    // needed the lock itself.
    LockHolder holder(daemon.keysPath());
    ASSERT_TRUE(holder.locked());
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    {
        Reset r;
        EXPECT_EQ(r.run(known), 0x10000);
    }
    EXPECT_EQ(log.take().find("LOCK"), std::string::npos);
    // No pause and no LOCK line: a schedd that already has its range is answered from memory
    // without opening the file.
    EXPECT_TRUE(daemon.pauses.empty());
    {
        Reset r;
        // A new schedd's range must be saved before it is given out, so without the lock it gets
        // no answer at all.
        EXPECT_EQ(r.run(machine("sr-new.example")), NoAnswer);
    }
    const std::string text = log.take();
    EXPECT_NE(text.find("JobKeySetManager::openFile() LOCK: Failed to acquire a lock on " + daemon.keysPath() +
                        " after 5 attempts\n"),
              std::string::npos);
    EXPECT_NE(text.find("Request for job key range for sr-new.example failed.\n"), std::string::npos);
    // A pause follows every failed attempt, the last one included, which makes five pauses for
    // five attempts.
    EXPECT_EQ(daemon.pauses, std::vector<int>(5, 1000));
}

TEST(ScheddReset, APeerGoneBeforeTheAnswerFailsTheTransaction) {
    Daemon daemon;
    daemon.keys().loadJobKeySets();
    QvMachine* m = machine("sr-gone.example");
    const long failed_before = failed(m);
    LogCapture log(D_ALWAYS);
    Reset r;
    // Closed before the command runs, so the write of the answer meets a broken connection and
    // gives the EPIPE that the log line must name.
    r.closePeer();
    EXPECT_EQ(r.run(m), NoAnswer);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(failed(m), failed_before + 1);
    EXPECT_NE(log.text().find("Could not send job key range to job manager daemon on sr-gone.example, errno=" +
                              std::to_string(EPIPE) + ".\n"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(dynamic_cast<ResMgrMachine*>(m)->isSet(ResMgrMachine::SCHEDD_UP)) << "not marked up";
    // The range stays the schedd's for its next reset.
    Reset again;
    // The block was assigned and kept before the send failed. The next reset gets the same one, so
    // lost connections do not use up blocks.
    EXPECT_EQ(again.run(m), 0x10000);
}

TEST(ScheddReset, ResetsFromManyScheddsAtOnceAgreeWithTheFile) {
    Daemon daemon;
    daemon.keys().loadJobKeySets();
    // Makes 8 * 6 * 4 = 192 resets. Names with an even i are the same in all threads, giving 3;
    // those with an odd i carry t * 6 + i, giving 8 * 3 = 24 more, so 27 schedds in all. Thread 1
    // with i = 3 uses sr-many-9; such numbers are odd and never meet the shared ones.
    constexpr int Threads = 8, Schedds = 6, Rounds = 4;
    std::mutex m;
    std::map<std::string, std::vector<int>> answers;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round)
                for (int i = 0; i < Schedds; ++i) {
                    // Half the schedds are shared between threads.
                    const std::string name = "sr-many-" + std::to_string(i % 2 == 0 ? i : t * Schedds + i);
                    Reset r;
                    const int got = r.run(QvMachine::get_machine(name.c_str()));
                    // Guards the map of answers only. The reset above runs outside it, so that
                    // resets from different threads really overlap.
                    std::lock_guard<std::mutex> g(m);
                    answers[name].push_back(got);
                }
        });
    for (std::thread& t : threads) t.join();

    std::map<int, std::string> owner;
    for (const auto& [name, got] : answers) {
        for (int a : got) EXPECT_EQ(a, got.front()) << name;
        EXPECT_NE(got.front(), NoAnswer) << name;
        // emplace fails when the range already has an owner, which would mean that two schedds
        // were given the same block.
        EXPECT_TRUE(owner.emplace(got.front(), name).second) << name << " shares " << got.front();
    }
    // What a restarted resource manager would hand out.
    JobKeySetManager reread;
    reread.setSpoolDirectory(daemon.dir.path.c_str());
    reread.loadJobKeySets();
    // Counted before the lookups below, because getJobKeySet makes a set for a name it does not
    // know and would hide a missing entry.
    EXPECT_EQ(reread.count(), static_cast<int>(answers.size()));
    for (const auto& [name, got] : answers) {
        JobKeySet* set = reread.getJobKeySet(name.c_str());
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->_job_key_range_start, got.front()) << name;
    }
}

TEST(ScheddReset, AnAnsweredScheddIsUpAndConnectedWhenItsOwnResetSaysSo) {
    Daemon daemon;
    daemon.keys().loadJobKeySets();
    const struct {
        const char* schedd;
        int command;
        bool connected;
    } cases[] = {
        {"sr-up-own.example", ScheddResetCmd, true},
        {"sr-up-remote.example", RemoteScheddResetCmd, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schedd);
        auto* m = dynamic_cast<ResMgrMachine*>(machine(c.schedd));
        ASSERT_NE(m, nullptr);
        // The machine must start down, or finding it running after the reset would prove nothing.
        ASSERT_EQ(m->get_schedd_state(), scheddDown);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        Reset r;
        EXPECT_NE(r.run(m, c.command), NoAnswer);
        EXPECT_EQ(m->get_schedd_state(), scheddRunning);
        EXPECT_TRUE(m->isSet(ResMgrMachine::SCHEDD_UP));
        EXPECT_TRUE(m->isSet(ResMgrMachine::SEND_ALL));
        // Both commands mark the schedd up, but a remote reset leaves CONNECTED clear.
        EXPECT_EQ(m->isSet(ResMgrMachine::CONNECTED), c.connected);
        EXPECT_NE(m->get_time_stamp(), 0);
        const std::string text = log.text();
        EXPECT_NE(text.find(std::string("Schedd on machine ") + c.schedd + " is up\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Send QVR_JOB_MGR_UP_EVENT to all registered processes.\n"), std::string::npos) << text;
    }
}

// 234 reads an empty record; the versions go to the schedd as a 228 of
// their own, so a record that breaks off sends nothing.
TEST(QueryMachineVersion, AWholeRecordIsForwardedAndABrokenOneOnlyLogged) {
    Daemon daemon;
    const struct {
        const char* what;
        // The first record's mark says last fragment, 4 bytes, and the int follows. The second's
        // says 16 bytes with more fragments to come, but only 8 follow: the header int can still
        // be read, and the end of the record cannot be reached.
        std::vector<unsigned char> bytes;  // then the schedd's end closes
        bool forwarded;
    } cases[] = {
        // An int stands for the transaction header the dispatcher reads.
        {"a record with nothing after the header", {0x80, 0, 0, 4, 0, 0, 0, 7}, true},
        {"a record that breaks off", {0, 0, 0, 16, 0, 0, 0, 7, 1, 2, 3, 4}, false},
    };
    auto* m = dynamic_cast<ResMgrMachine*>(machine("sr-versions.example"));
    ASSERT_NE(m, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset r;
        ASSERT_EQ(write(r.peer, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        // Closing after the write gives the reader an end of file once the bytes are used up; with
        // the socket left open, the broken record would keep it waiting for the rest.
        r.closePeer();
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        r.rm->decode();
        int header = 0;
        // Takes the header off the stream first, so the command starts where the dispatcher would
        // leave it.
        ASSERT_TRUE(r.rm->route(header));
        r.rm->routeFlag(OutboundTransAction::makeRouteFlag(QV_XactSchedd, QV_XactResd, QueryMachineVersionCmd));
        EXPECT_EQ(CommandDriver<QueryMachineVersionCommand>::run(*r.rm, m, nullptr), c.forwarded ? 1 : 0);
        const std::string text = log.text();
        EXPECT_NE(text.find("Got QueryMachineVersion command from sr-versions.example\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("calling forwardStartdUpdateInfoToSchedd to sr-versions.example\n") != std::string::npos,
                  c.forwarded)
            << text;
        EXPECT_EQ(text.find(": Error route endofrecord from schedd daemon on sr-versions.example.\n") != std::string::npos,
                  !c.forwarded)
            << text;
    }
}
