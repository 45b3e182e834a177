// Startd reports against an in-process region manager: the report the
// startd's encoder writes is applied on the machine's local queue and
// forwarded to the resource manager's peer in the region's machine groups;
// reports that do not decode, or come from users, change nothing.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <cstring>

#include "RegMgrKit.h"
#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "config/StartdVerifyCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "regmgr/EnergyTransactions.h"
#include "regmgr/RegistrationTransactions.h"
#include "regmgr/StartdReportTransactions.h"
#include "regmgr/VerifyTransactions.h"
#include "fwork/TransActionCounter.h"
#include "fwork/NetProcess.h"
#include "sdo/stream/NetRecordStream.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

using namespace regmgrkit;

// The three bits an accepted report leaves set together. Masking with it lets one test demand that
// all three are set and another, for a refused report, that none is.
constexpr uint32_t Applied = RegMgrMachine::STARTD_UP | RegMgrMachine::ACTIVE | RegMgrMachine::STARTD_REPORTED;

// Builds by hand what XDR writes for a string: a four-byte big-endian length, the characters, then
// zeros up to a multiple of four. "gn" gives 4 + (2 + 3) / 4 * 4 = 8 bytes: 00 00 00 02, 'g', 'n',
// 00 00. Only the lowest length byte is filled in, so s must stay under 256 characters.
std::vector<unsigned char> xdrString(const std::string& s) {
    std::vector<unsigned char> b(4 + (s.size() + 3) / 4 * 4, 0);
    b[3] = static_cast<unsigned char>(s.size());
    std::memcpy(b.data() + 4, s.data(), s.size());
    return b;
}

// The counted buffer of a 228, and where an XDR string sits in it.
struct Forwarded {
    Bytes bytes;
    // Looks for the encoded form, length word included, so a short name does not match inside a
    // longer one. The result is the offset of the length word, or npos when the string is absent.
    size_t at(const std::string& s) const {
        std::vector<unsigned char> x = xdrString(s);
        auto it = std::search(bytes.begin(), bytes.end(), x.begin(), x.end());
        return it == bytes.end() ? std::string::npos : static_cast<size_t>(it - bytes.begin());
    }
    bool has(const std::string& s) const { return at(s) != std::string::npos; }
};

// Unwraps the one counted buffer in the body and checks that nothing follows it. A failed decode
// is reported by the expectations and leaves the bytes empty, so each later has() is false.
Forwarded forwarded(const Received& r) {
    Forwarded f;
    BodyReader b = r.reader();
    EXPECT_TRUE(b.read([&](QvStream& s) {
        datum d;
        if (!s.route(&d)) return false;
        // The bytes are copied first because the buffer the decode handed over is freed on the
        // next line.
        f.bytes.assign(d.dptr, d.dptr + d.dsize);
        std::free(d.dptr);
        return true;
    }));
    EXPECT_TRUE(b.ok() && b.atEnd());
    return f;
}

using StartdReports = RegionFixture;

TEST_F(StartdReports, AFirstReportIsAppliedAndForwardedOnTheSecondQuietTick) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_MACHINE | D_COMMAND);
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn", {"cpus=8"})));
    RegMgrMachine* m = rec("rgs1");
    EXPECT_EQ(m->status_flags & Applied, Applied);
    EXPECT_EQ(m->cpus(), 8);
    // The stamp comes from the test's own clock, fake_now. The monitor tests below rely on this
    // when they compute how old a report is.
    EXPECT_EQ(m->get_time_stamp(), static_cast<int>(fake_now));
    EXPECT_EQ(m->getMyRegion(), "north");
    QvMachineGroupInstance* gi = m->get_machine_group_instance("test");
    ASSERT_NE(gi, nullptr);
    EXPECT_EQ(gi->size(), 1);
    // Gives back the reference that the lookup took, under the label it was taken with.
    gi->rel_ref("test");
    // The report has asked for a forward, but the quiet has not been noted yet. The two ticks
    // below start from this state.
    EXPECT_EQ(d_->need_update(), 1);
    EXPECT_EQ(d_->can_update(), 0);
    const std::string text = log.take();
    EXPECT_NE(text.find("@@@ StartdInfo machine rgs1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("STARTD update for \"rgs1\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Marking startd available in machine object for rgs1\n"), std::string::npos) << text;

    // The first tick after the report only notes the quiet; the second sends.
    tick();
    // Without this wait a count of zero could also mean that a send was still on its way.
    rmDrained();
    EXPECT_EQ(count(rm_, ForwardStartdInfoTransaction), 0u);
    tick();
    std::optional<Received> got = rm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->route, 0xBC0000E4u);
    const Forwarded f = forwarded(*got);
    // The group of this region only, then the end.
    EXPECT_TRUE(f.has("gn"));
    EXPECT_TRUE(f.has("rgs1"));
    EXPECT_FALSE(f.has("gs"));
    EXPECT_FALSE(f.has("gx"));
    ASSERT_TRUE(f.has("END"));
    // "END" encodes to 8 bytes, four of length and three letters padded to four. Its offset plus 8
    // equals the buffer size only if nothing comes after it.
    EXPECT_EQ(f.at("END") + 8, f.bytes.size());
    EXPECT_LT(f.at("gn"), f.at("END"));
    // Delivered: nothing changed since, so quiet ticks send nothing more.
    tick();
    tick();
    rmDrained();
    // The count covers the whole test and still includes the record that next() returned above, so
    // 1 means that the two extra ticks added none.
    EXPECT_EQ(count(rm_, ForwardStartdInfoTransaction), 1u);
}

TEST_F(StartdReports, AReportFromAnotherRegionsMachineMovesItHere) {
    // Checked first, because the last line would prove nothing if the machine had started out in
    // the north.
    ASSERT_EQ(rec("rgs3")->getMyRegion(), "south");
    reportFrom(3, buffered(StartdInfoTransaction, report("rgs3", "gs")));
    EXPECT_EQ(rec("rgs3")->getMyRegion(), "north");
}

TEST_F(StartdReports, RepeatedInstanceStaysAndAChangedOneMovesTheMachine) {
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn", {"level=a"})));
    // This reference is kept until the end of the test. It lets the old instance be asked for its
    // size after its last member has left, and it stops a new instance from appearing at the same
    // address, which would spoil the pointer comparisons.
    QvMachineGroupInstance* first = rec("rgs1")->get_machine_group_instance("test");
    ASSERT_NE(first, nullptr);
    // Copied out as text, since the lookup by name comes only after the machine has moved.
    const std::string first_name = first->name().data();
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn", {"level=a"})));
    QvMachineGroupInstance* same = rec("rgs1")->get_machine_group_instance("test");
    // The same group and the same level=a must lead to the very same object, not to an equal one.
    EXPECT_EQ(same, first);
    // Returns only the second reference. The one held through first stays.
    same->rel_ref("test");
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn", {"level=b"})));
    QvMachineGroupInstance* moved = rec("rgs1")->get_machine_group_instance("test");
    ASSERT_NE(moved, nullptr);
    // Only level differs from the earlier reports, and that alone is enough to put the machine in
    // another instance.
    EXPECT_NE(moved, first);
    EXPECT_EQ(moved->level(), "b");
    // The last member left the old instance: it left its group too.
    EXPECT_EQ(first->size(), 0);
    QvMachineGroup* g = rec("rgs1")->get_machine_group();
    // The object still exists through the reference in first, so a null result means that the
    // group no longer lists it.
    QvMachineGroupInstance* old = g->get_machine_group_instance(string(first_name.c_str()));
    EXPECT_EQ(old, nullptr);
    // Reached only if the expectation above failed. The lookup then took a reference, which has to
    // be returned.
    if (old != nullptr) old->rel_ref("test");
    moved->rel_ref("test");
    first->rel_ref("test");
}

TEST_F(StartdReports, ShutdownMarksTheStartdDownAndTheMonitorLeavesIt) {
    reportFrom(2, buffered(StartdInfoTransaction, report("rgs2", "gx")));
    // The startd must be up beforehand, or the check after the shutdown would pass without the
    // command having done anything.
    ASSERT_TRUE(rec("rgs2")->isSet(RegMgrMachine::STARTD_UP));
    LogCapture log(D_ALWAYS);
    reportFrom(2, Outgoing(StartdShutdownCmd).from(QV_XactStartd).to(QV_XactRegMgr));
    RegMgrMachine* m = rec("rgs2");
    EXPECT_FALSE(m->isSet(RegMgrMachine::STARTD_UP));
    EXPECT_EQ(m->startd_state(), "Down");
    EXPECT_EQ(m->startd_running(), 0);
    EXPECT_EQ(d_->need_update(), 1);
    // 1000 is well past the interval of 300, so by age alone this machine would be due. The
    // missing log line shows that the monitor passes over a startd that is already down.
    fake_now += 1000;
    d_->monitor_machines(300);
    EXPECT_EQ(log.take().find("reg_machine rgs2 down\n"), std::string::npos);
}

TEST_F(StartdReports, TheMonitorMarksDownOnlyPastTheInterval) {
    reportFrom(1, buffered(StartdInfoTransaction, report("rgs1", "gn")));
    reportFrom(2, buffered(StartdInfoTransaction, report("rgs2", "gx")));
    // rgs3 never reported: never marked down.
    d_->need_update(0);
    d_->can_update(1);
    // Makes rgs2 one second older than rgs1. In the first row, where rgs1 is 300 old, rgs2 is
    // already 301 and goes down while rgs1 stays up.
    rec("rgs2")->set_time_stamp(static_cast<int>(fake_now - 1));
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    struct Row {
        int elapsed;
        bool rgs1_down;
    } rows[] = {{300, false}, {301, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.elapsed);
        const time_t saved = fake_now;
        // The time is computed from the stamp of rgs1 itself, so its age is exactly the row's
        // value. The clock is moved only around the one monitor call.
        fake_now = rec("rgs1")->get_time_stamp() + r.elapsed;
        d_->monitor_machines(300);
        fake_now = saved;
        EXPECT_EQ(rec("rgs1")->isSet(RegMgrMachine::STARTD_UP), !r.rgs1_down);
    }
    const std::string text = log.take();
    EXPECT_NE(text.find("reg_machine rgs1 down\n"), std::string::npos) << text;
    EXPECT_NE(text.find("reg_machine rgs2 down\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("reg_machine rgs3 down\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Startd on machine rgs1 is down\n"), std::string::npos) << text;
    EXPECT_EQ(rec("rgs1")->startd_state(), "Down");
    // Marked down with the quiet already seen: the wake-up forwarded at once.
    std::optional<Received> got = rm_.next(ForwardStartdInfoTransaction);
    ASSERT_TRUE(got);
    EXPECT_TRUE(forwarded(*got).has("rgs1"));
}

TEST_F(StartdReports, BadReportsChangeNothingAndTheDaemonServesTheNext) {
    const Bytes good = report("rgs1", "gn");
    // Half of a valid report: it starts as a proper record does and stops partway, unlike the
    // empty buffer below.
    Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    // The first row announces 4096 bytes and supplies 64. A row without a log line is judged by
    // the status bits alone.
    struct Row {
        const char* what;
        Outgoing request;
        const char* line;
    } rows[] = {
        // The counted buffer claims more than the record holds.
        {"a buffer longer than its record",
         Outgoing(StartdInfoTransaction).from(QV_XactStartd).to(QV_XactRegMgr).putUInt(4096).putRaw(Bytes(64, 0)),
         "Cannot receive context buffer from startd at rgs1\n"},
        {"a machine record cut short", buffered(StartdInfoTransaction, truncated), nullptr},
        {"an empty buffer", buffered(StartdInfoTransaction, Bytes()), nullptr},
        {"an unregistered number", Outgoing(777).from(QV_XactStartd).to(QV_XactRegMgr), nullptr},
    };
    // The rows share one machine and each expects its bits clear, so a row that wrongly set them
    // would make the following rows fail as well.
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh capture for each row, so that a line logged for an earlier one cannot satisfy
        // this one.
        LogCapture log(D_ALWAYS);
        reportFrom(1, r.request);
        EXPECT_FALSE(rec("rgs1")->isSet(RegMgrMachine::STARTD_UP));
        EXPECT_FALSE(rec("rgs1")->isSet(RegMgrMachine::STARTD_REPORTED));
        if (r.line != nullptr) {
            EXPECT_NE(log.take().find(r.line), std::string::npos);
        }
    }
    // The next one is served.
    reportFrom(1, buffered(StartdInfoTransaction, good));
    EXPECT_TRUE(rec("rgs1")->isSet(RegMgrMachine::STARTD_UP));
}

TEST_F(StartdReports, AReportFromAMachineWithoutAGroupIsNotAppliedAndCountsAsFailed) {
    // rgm's own report names a group the record does not have: rgrm has none.
    QvMachine* m = QvMachine::get_machine("rgrm");
    // Read beforehand so that the check is on the difference; transactions counted earlier do not
    // matter.
    const int failed = m->transactionCounter().getData(FAILED_IN_TRANSACTIONS);
    LogCapture log(D_ALWAYS);
    sendFrom(164, buffered(StartdInfoTransaction, report("rgrm", "gn")));
    // The report is handled on the machine's queue, so the flags and the counter are read only
    // once that queue has drained.
    ASSERT_TRUE(drained(m));
    // Stronger than "not equal to Applied": not even one of the three bits may be set.
    EXPECT_EQ(m->status_flags & Applied, 0u);
    EXPECT_EQ(m->transactionCounter().getData(FAILED_IN_TRANSACTIONS), failed + 1);
    EXPECT_NE(log.take().find("Machine rgrm has a NULL machine group.\n"), std::string::npos);
}

// A peer that stops in mid-record meets the stream's time-out (1 s here): the
// report is logged, counted as failed and not applied, and the next
// connection is served.
TEST_F(StartdReports, AStalledPeerTimesOutAndTheNextIsServed) {
    const Bytes good = report("rgs1", "gn");
    QvMachine* m = rec("rgs1");
    const int failed = m->transactionCounter().getData(FAILED_IN_TRANSACTIONS);
    LogCapture log(D_ALWAYS);
    {
        // The interval is static and so shared by the streams of the process. It is put back at
        // the end of this block, before the good report is sent.
        const int timeout0 = NetRecordStream::timeout_interval;
        NetRecordStream::timeout_interval = 1;
        // The source address is what ties the connection to rgs1, the machine that the log line
        // below names.
        auto c = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.161", 20);
        ASSERT_TRUE(c);
        // The buffer claims 400000 bytes, 200000 are supplied, and the last fragment is withheld.
        // The reader therefore never meets the end of the record and has to wait, unlike the
        // over-long count in the previous test.
        ASSERT_TRUE(c->sendAllButLastFragment(Outgoing(StartdInfoTransaction)
                                                  .from(QV_XactStartd)
                                                  .to(QV_XactRegMgr)
                                                  .putUInt(400000)
                                                  .putRaw(Bytes(200000, 2))));
        EXPECT_TRUE(c->waitClosed(20000)) << "the daemon closes the connection";
        NetRecordStream::timeout_interval = timeout0;
    }
    ASSERT_TRUE(drained(m));
    EXPECT_NE(log.take().find("Cannot receive context buffer from startd at rgs1\n"), std::string::npos);
    EXPECT_EQ(m->transactionCounter().getData(FAILED_IN_TRANSACTIONS), failed + 1);
    EXPECT_FALSE(rec("rgs1")->isSet(RegMgrMachine::STARTD_REPORTED));
    reportFrom(1, buffered(StartdInfoTransaction, good));
    EXPECT_TRUE(rec("rgs1")->isSet(RegMgrMachine::STARTD_UP));
}

// A flood of connections meets the connection limit: while it is reached a
// new connection is closed at once (said once), the held ones are still
// served, and once they end the next one is.
TEST_F(StartdReports, AFloodOfConnectionsIsHeldAtTheLimit) {
    const Bytes good = report("rgs1", "gn");
    // Static as well, so the old limit is saved here and put back on the last line.
    const int limit0 = NetProcess::connection_thread_limit;
    NetProcess::connection_thread_limit = 2;
    LogCapture log(D_ALWAYS);
    std::unique_ptr<PeerConnection> held[2] = {PeerConnection::tcp("127.0.0.1", port_, "127.0.0.161", 20),
                                               PeerConnection::tcp("127.0.0.1", port_, "127.0.0.162", 20)};
    for (auto& h : held) ASSERT_TRUE(h);
    // A completed connect only shows that the kernel accepted it. Until both threads are counted,
    // one of the extra connections could take a free place. The poll gives up after 4000 times 5
    // ms, 20 seconds.
    for (int i = 0; i < 4000 && d_->connectionThreads() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(d_->connectionThreads(), 2);
    for (int i = 0; i < 20; ++i) {
        auto extra = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.163", 20);
        ASSERT_TRUE(extra) << "the kernel completes the connection";
        EXPECT_TRUE(extra->waitClosed(20000)) << i;
    }
    const std::string text = log.take();
    const size_t said = text.find("All 2 connection threads are busy; new connections are refused until one ends.");
    EXPECT_NE(said, std::string::npos) << text;
    // Looks for a second message. In the first one the phrase begins 6 characters in, after "All 2
    // ", so a search from 30 characters in cannot find it again.
    EXPECT_EQ(text.find("connection threads are busy", said + 30), std::string::npos) << text;
    // A held connection is still served.
    ASSERT_TRUE(held[0]->send(buffered(StartdInfoTransaction, good)));
    for (auto& h : held) {
        h->endOfTransmission();
        ASSERT_TRUE(h->waitClosed(20000));
    }
    ASSERT_TRUE(drained(rec("rgs1")));
    EXPECT_TRUE(rec("rgs1")->isSet(RegMgrMachine::STARTD_UP));
    // A peer may see its connection closed before the thread is counted out. Waiting for zero
    // keeps the next connection from meeting the limit.
    for (int i = 0; i < 4000 && d_->connectionThreads() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Adds rgs2 so that the removal sent next has something to remove. Its absence afterwards
    // shows that the new connection was served.
    d_->addRegionMachine("rgs2");
    sendFrom(162, Outgoing(RemoveStartdMonitoringCmd).from(QV_XactStartd).to(QV_XactRegMgr).version(237));
    EXPECT_FALSE(d_->isRegionMachine("rgs2"));
    NetProcess::connection_thread_limit = limit0;
}

// Whether the transaction keeps the global control token: made on a worker
// while this thread holds the token, one that keeps it waits and then holds
// it; one that does not completes beside this thread's hold.
template <class T>
bool keepsToken(QvStream& s, Machine* m) {
    // Lives on the heap because the worker uses it too; it is deleted only after the worker has
    // finished.
    T* t = new T(s, m);
    Thread::gainControl();
    auto worker = std::async(std::launch::async, [t] {
        t->set_thread_control();
        const bool held = Thread::hasControl();
        // Called in both cases, so that a worker which took the token does not end while holding
        // it.
        Thread::loseControl();
        return held;
    });
    // A bound for a busy machine, not a measure: a worker that waits for the
    // token takes it only after the release below.
    const bool beside = worker.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Must come before get(): a worker waiting for the token could not finish otherwise.
    Thread::loseControl();
    const bool held = worker.get();
    delete t;
    // Exactly one of the two may be true. Both would mean that two threads held the token at once;
    // neither would mean that the worker was held up but did not take the token.
    EXPECT_NE(beside, held) << "either it completed beside the hold or it waited and took the token";
    return held;
}

TEST_F(StartdReports, TheCommandTableNamesEachReportAndRequestWithItsHandler) {
    struct Row {
        int number;
        const char* name;
        CommandHandler run;
        // The expected answer; the next field is the function that measures it for the same
        // transaction type.
        bool keeps_token;
        bool (*keeps)(QvStream&, Machine*);
    } rows[] = {
        {120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run, false,
         keepsToken<SendAllAdaptersInboundTransaction>},
        {191, "AdapterStatus", CommandDriver<AdapterStatusInboundTransaction>::run, false,
         keepsToken<AdapterStatusInboundTransaction>},
        {201, "RemoveStartdMonitoring", CommandDriver<RemoveStartdMonitoringInboundTransaction>::run, false,
         keepsToken<RemoveStartdMonitoringInboundTransaction>},
        {193, "RESDnotify", CommandDriver<RESDnotifyInboundTransaction>::run, true,
         keepsToken<RESDnotifyInboundTransaction>},
        {20, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run, false,
         keepsToken<StartdInfoInboundTransaction>},
        {27, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run, true, keepsToken<StartdShutdownCommand>},
        {249, "GetNodeCoEfficients", CommandDriver<GetEnergyCoEfficientsCommand>::run, false,
         keepsToken<GetEnergyCoEfficientsCommand>},
        {257, "SendPowerModeCmd", CommandDriver<SendPowerModeCmdInboundTransaction>::run, false,
         keepsToken<SendPowerModeCmdInboundTransaction>},
        {263, "StartdVerifyNeeded", CommandDriver<StartdVerifyNeededInboundTransaction>::run, false,
         keepsToken<StartdVerifyNeededInboundTransaction>},
        {264, "StartdVerifyAck", CommandDriver<StartdVerifyAckInboundTransaction>::run, false,
         keepsToken<StartdVerifyAckInboundTransaction>},
        {50, "VerifyStartdCmd", CommandDriver<VerifyStartdsInboundTransaction>::run, false,
         keepsToken<VerifyStartdsInboundTransaction>},
        {268, "ConfirmStartdDrainCmd", CommandDriver<ConfirmStartdDrainInboundTransaction>::run, false,
         keepsToken<ConfirmStartdDrainInboundTransaction>},
    };
    CommandTable* t = d_->commandTable();
    ASSERT_NE(t, nullptr);
    datum empty;
    // Serves only to construct the transactions. keepsToken calls nothing on them but
    // set_thread_control, so no command is run.
    QvStream s(&empty, XDR_DECODE);
    Machine* m = QvMachine::get_machine("rgs1");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        // An assertion, because the number is used below as an index into the table.
        ASSERT_TRUE(t->is_valid(r.number));
        EXPECT_STREQ(t->name(r.number), r.name);
        EXPECT_EQ(t->table[r.number].run, r.run);
        EXPECT_EQ(r.keeps(s, m), r.keeps_token);
    }
}

}  // namespace
