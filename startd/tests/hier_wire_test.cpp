// The bytes of the status and accounting lists that go up a step's tree (158,
// 160) and of their re-sends to the schedd, as the startd's senders write
// them in process over a socket pair: at both sides of the peer-version gate
// (232) and of step versions 220 and 233, to the schedd and to a parent
// startd. Where the content is the schedd's golden reports', the bytes are
// those files (which the schedd's own receivers take in its golden test);
// the list to a parent at 233 has a file of its own. QV_GOLDEN_WRITE=1
// writes the startd's own files anew.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/DispatchUsage.h"
#include "job/Job.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/BodyReader.h"
#include "startd/HierarchicalAcctFailOutboundTransaction.h"
#include "startd/HierarchicalAcctOutboundTransaction.h"
#include "startd/HierarchicalStatusFailOutboundTransaction.h"
#include "startd/HierarchicalStatusOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

#ifndef QV_GOLDEN_DIR
#error QV_GOLDEN_DIR names the directory of the golden byte files
#endif

using namespace std::chrono_literals;

namespace {

// The content of the schedd's golden reports.
constexpr time_t Dispatch = 1700000200;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The predicate is tried before the clock is read, so something already true succeeds whatever the
// limit. A timeout only returns false; the caller has to turn that into a test failure.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A file that can't be opened fails the test with its path but does not stop it. The result is
// then empty, so golden's comparison fails as well.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A step whose end-of-status work on its directory is only counted.
class WireStep : public StartdStep {
public:
    std::atomic<int> cleanups{0};
    void cleanup_dir(unsigned) override { ++cleanups; }
};

// The step on this machine (whose version is the step's oldest), in its job.
struct HeldWireStep {
    // Builds the least a sender needs: a job holding one step, and one machine in the step's
    // status list at the wanted version. The id and machine name end up in the bytes sent, so
    // cases with a golden file must pass the very names used there.
    HeldWireStep(const std::string& id, const std::string& machine, int step_version, bool acct,
                 Status::state_code own) {
        job = new Job;
        // This reference keeps job and step alive until the destructor, and it is the single one
        // that settled() expects to remain.
        job->get_ref("test");
        step = new WireStep;
        step->id(string(id.c_str()));
        step->dispatched(Dispatch);
        job->addStep(step);
        job->scheddHost(string("wire-schedd"));
        QvMachine* m = QvMachine::get_machine(machine.c_str());
        m->setVersion(step_version);
        UiLink<QvMachine>* cursor = nullptr;
        // The machine has to be in the status list before the next line can look up its entry and
        // make that the step's own status.
        step->machineStatus().insert_last(*m, cursor);
        step->status(step->machineStatus(*m));
        step->status()->state(own);
        // In the status tests this flag shows up twice: as item 4 (1 or 0), and in whether a
        // completed step's list is followed by the two usages.
        step->setAcctingBits(acct ? Step::ACCTING_ON : 0);
        // 5 and 7 differ from the 11, 2 and 1 that fillFinal puts in the dispatch usage, so a
        // sender that took its totals from the wrong usage would be noticed.
        step->stepUsageCumulative().usage().ru_utime.tv_sec = 5;
        step->starterUsageCumulative().usage().ru_utime.tv_sec = 7;
    }
    ~HeldWireStep() { job->rel_ref("test"); }
    // True once the job's reference count is back to the constructor's own one, which means the
    // sender has given back whatever it took. It waits up to waitFor's 20 seconds, and must be
    // asked while this object still lives.
    bool settled() const {
        return waitFor([&] { return job->display_ref() == 1; });
    }
    Job* job;
    WireStep* step;
};

// A final status with a dispatch usage, as the schedd's golden test makes it.
void fillFinal(Status& s, Status::state_code state) {
    s.state(state);
    s.exitStatus(3);
    auto* du = new DispatchUsage();
    du->dispatchTime(Dispatch);
    du->stepRusage().usage().ru_utime.tv_sec = 11;
    du->starterRusage().usage().ru_stime.tv_sec = 2;
    du->addEvent(1, string("started"), Dispatch)->stepRusage().usage().ru_utime.tv_sec = 1;
    s.dispatchUsage(du);
}

// One attempt of t over a socket pair whose far end has already answered
// ack: the records t wrote, their marks taken out.
std::vector<std::vector<unsigned char>> run(OutboundTransAction& t, int peer_version, int ack) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        // The answer as one record: its mark, then the XDR int.
        const uint32_t a = static_cast<uint32_t>(ack);
        // 0x80 0 0 4 is a record mark: last fragment, four bytes. The int follows with its high
        // byte first, so 99 goes out as 00 00 00 63 and -1 as ff ff ff ff.
        const unsigned char answer[8] = {0x80, 0, 0, 4, static_cast<unsigned char>(a >> 24),
                                         static_cast<unsigned char>(a >> 16), static_cast<unsigned char>(a >> 8),
                                         static_cast<unsigned char>(a)};
        EXPECT_EQ(write(sv[1], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        // The stream lives only in this inner block. The read loop below ends at end of file,
        // which comes only once the near end sv[0] is closed; a stream still open there would
        // leave the loop waiting.
        QvStream s(new FileDesc(sv[0]), 30);
        s.setCommonVersion(peer_version);
        t.executeCommand(&s);
    }
    std::vector<unsigned char> wire;
    unsigned char buf[4096];
    // Collects all that was written, marks included, until read returns 0 at end of file or a
    // negative error.
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) wire.insert(wire.end(), buf, buf + n);
    close(sv[1]);
    // Starting with one empty record gives the first fragment somewhere to go. It also means that
    // a sender which wrote nothing yields one empty record and not an empty vector.
    std::vector<std::vector<unsigned char>> records(1);
    size_t i = 0;
    while (i + 4 <= wire.size()) {
        // A mark is four bytes, high byte first: the top bit says this is the record's last
        // fragment, the other 31 bits give its length. 0x80000000 is thus an empty closing
        // fragment, and 0x00000064 a hundred bytes with more of the same record to come.
        const uint32_t mark = (uint32_t(wire[i]) << 24) | (uint32_t(wire[i + 1]) << 16) |
                              (uint32_t(wire[i + 2]) << 8) | uint32_t(wire[i + 3]);
        const size_t len = mark & 0x7fffffffu;
        i += 4;
        // The end is held to the bytes really there. If a mark promises 100 bytes in a wire of 64,
        // the 60 present are copied, i still moves on to 104, and the check after the loop reports
        // the break.
        records.back().insert(records.back().end(), wire.begin() + static_cast<long>(i),
                              wire.begin() + static_cast<long>(std::min(wire.size(), i + len)));
        i += len;
        // A new record is opened only if more bytes follow, so the last mark adds no empty record
        // of its own. A body followed by a second, empty end of record still gives two: the body
        // and an empty one.
        if ((mark & 0x80000000u) != 0 && i < wire.size()) records.emplace_back();
    }
    // Also catches one to three stray bytes at the end, too few for a mark: the loop stops before
    // them and i stays short of the size.
    EXPECT_EQ(i, wire.size()) << "a record broke off";
    return records;
}

// Compares with a golden file; QV_GOLDEN_WRITE=1 writes it (own files only).
void golden(const std::string& name, const std::vector<unsigned char>& made, bool ours) {
    const std::string path = std::string(QV_GOLDEN_DIR) + "/" + name;
    // Both the caller's flag and the variable are needed, so a writing run can't touch the files
    // shared with the schedd's test. The temporary stream is closed at the end of the statement,
    // before the file is read back and compared below.
    if (const char* w = std::getenv("QV_GOLDEN_WRITE"); ours && w != nullptr && std::string(w) == "1")
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
    EXPECT_EQ(made, readFile(path)) << path;
}

// The list as a receiver reads it: tagged below step version 220.
bool readList(BodyReader& b, int step_version, AttributedSetX<QvMachine, Status>& list) {
    return b.read([&](QvStream& s) {
        if (step_version >= 220) return list.routeFastPath(s) != 0;
        Element* e = &list;
        return Element::route_decode(s, e) != 0;
    });
}

// A plain enum inside a struct: the names need their Out:: prefix, yet convert to the int that the
// case tables and make() use.
struct Out {
    enum Kind { STATUS, STATUS_FAIL, ACCT, ACCT_FAIL };
};

// Any number other than the first three makes the accounting re-send. The callers take a reference
// on the result at once and drop it when they have read what they need from it.
HierarchicalOutboundTransaction* make(int kind, StartdStep* s) {
    switch (kind) {
        case Out::STATUS: return new HierarchicalStatusOutboundTransaction(s);
        case Out::STATUS_FAIL: return new HierarchicalStatusFailOutboundTransaction(s);
        case Out::ACCT: return new HierarchicalAcctOutboundTransaction(s);
        default: return new HierarchicalAcctFailOutboundTransaction(s);
    }
}

class HierWireTest : public ::testing::Test {
protected:
    void SetUp() override { Thread::init_origin_thread(); }
    // Each test gets a Startd of its own, as the framework builds a new fixture per test.
    // TheSendersAnswers can therefore change its networks and directories without putting them
    // back.
    Startd d{1};
};

using S = Status;

// Each case sends one list and then takes the record apart in wire order: id, dispatch time, the
// optional items, the list, the tail. In the table, items 3 and 4 follow the peer (present from
// 233), while item 5 follows destination and step version: a parent startd gets it at step 233
// even when the peer is 232.
TEST_F(HierWireTest, StatusListsAtEachVersionAndDestination) {
    // items: 3 and 4 (oldest version, accounting flag); item 5 (_terminating);
    // tail: 'a' two ends of record, 'b' both usages, 'c' one end of record.
    struct Case {
        int kind;
        int peer, step;
        bool to_startd;
        S::state_code first;
        bool acct;
        // Kept as an int to compare with the wire. Some cases set it to 1 where item 5 is not
        // expected, so a sender that let the flag itself decide would leave bytes over.
        int terminating;
        bool items34, item5;
        // The tail depends on the step: 'a' at version 219; from 220 on 'b' if it is completed
        // with accounting on, otherwise 'c'.
        char tail;
        const char* file;  // the bytes' golden file, or null
        bool ours;
    } cases[] = {
        {Out::STATUS, 232, 219, false, S::STATE_COMPLETED, true, 0, false, false, 'a', "schedd_report_158_v219.bin",
         false},
        {Out::STATUS, 232, 220, false, S::STATE_COMPLETED, true, 0, false, false, 'b', "schedd_report_158_v220.bin",
         false},
        {Out::STATUS, 232, 233, false, S::STATE_COMPLETED, true, 0, false, false, 'b', "schedd_report_158_v232.bin",
         false},
        {Out::STATUS, 232, 233, true, S::STATE_COMPLETED, true, 1, false, true, 'b', nullptr, false},
        {Out::STATUS, 233, 219, false, S::STATE_COMPLETED, true, 0, true, false, 'a', nullptr, false},
        {Out::STATUS, 233, 219, true, S::STATE_COMPLETED, true, 1, true, false, 'a', nullptr, false},
        {Out::STATUS, 233, 220, false, S::STATE_COMPLETED, true, 0, true, false, 'b', nullptr, false},
        {Out::STATUS, 233, 220, false, S::STATE_COMPLETED, false, 0, true, false, 'c', nullptr, false},
        {Out::STATUS, 233, 220, true, S::STATE_RUNNING, true, 0, true, false, 'c', nullptr, false},
        {Out::STATUS, 233, 233, false, S::STATE_COMPLETED, true, 1, true, false, 'b', nullptr, false},
        {Out::STATUS, 233, 233, false, S::STATE_RUNNING, true, 0, true, false, 'c', nullptr, false},
        {Out::STATUS, 233, 233, true, S::STATE_COMPLETED, true, 1, true, true, 'b',
         "startd_hier_158_peer233_step233_startd.bin", true},
        {Out::STATUS, 238, 238, false, S::STATE_COMPLETED, true, 0, true, false, 'b', "schedd_report_158_v238.bin",
         false},
        // The re-sends never carry item 5; their usages follow the step.
        {Out::STATUS_FAIL, 232, 219, false, S::STATE_COMPLETED, true, 0, false, false, 'a', nullptr, false},
        {Out::STATUS_FAIL, 233, 220, false, S::STATE_COMPLETED, true, 0, true, false, 'b', nullptr, false},
        {Out::STATUS_FAIL, 233, 233, false, S::STATE_COMPLETED, true, 0, true, false, 'b', nullptr, false},
        {Out::STATUS_FAIL, 233, 233, false, S::STATE_RUNNING, true, 0, true, false, 'c', nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string tag = std::string(c.kind == Out::STATUS ? "158" : "158 re-send") + " peer " +
                                std::to_string(c.peer) + " step " + std::to_string(c.step) +
                                (c.to_startd ? " to a startd " : " to the schedd ") + S::stateName(c.first) +
                                (c.acct ? " accounting" : "");
        SCOPED_TRACE(tag);
        // The golden reports' names for the same content.
        const std::string v = c.file == nullptr ? std::to_string(++n)
                              : c.ours          ? std::string("startd233")
                                                : std::string(c.file).substr(19, 3);
        const std::string machine = "gold-158-" + v;
        const std::string id = "gold.158." + v + ".0";
        HeldWireStep h(id, machine, c.step, c.acct, c.first);
        QvMachine* to = QvMachine::get_machine(c.to_startd ? "wire-parent" : "wire-schedd");
        // Machines are looked up by name and these two names serve many cases, so the version has
        // to be set in each one. The stream gets the same number in run().
        to->setVersion(c.peer);
        HierarchicalOutboundTransaction* t = make(c.kind, h.step);
        // The test's own reference, so that t->ack can still be read after executeCommand has
        // finished with the transaction.
        t->get_ref("test");
        t->setMachine(to);
        // Only the plain status sender has these settings, and the cast is right only because
        // make() chose the class from the same kind. The re-sends keep the destination they were
        // constructed with.
        if (c.kind == Out::STATUS) {
            auto* st = static_cast<HierarchicalStatusOutboundTransaction*>(t);
            st->toStartd(c.to_startd);
            st->destination(c.to_startd ? QV_XactStartd : QV_XactSchedd);
            st->setTerminating(c.terminating != 0);
        }
        Status first;
        fillFinal(first, c.first);
        t->appendStatus(*QvMachine::get_machine(machine.c_str()), first);
        const auto records = run(*t, c.peer, 1);
        EXPECT_EQ(t->ack, 1);
        t->rel_ref("test");

        // A wrong count ends the whole test here, before records[1] or the body is touched.
        ASSERT_EQ(records.size(), c.tail == 'a' ? 2u : 1u);
        if (c.tail == 'a') {
            EXPECT_TRUE(records[1].empty());
        }
        // From here each read moves on through the body, so the order of the reads is the wire
        // order. An item expected wrongly shifts everything after it.
        BodyReader b(records[0]);
        EXPECT_EQ(b.readString(), id);
        EXPECT_EQ(b.readInt(), static_cast<int>(Dispatch));
        if (c.items34) {
            EXPECT_EQ(b.readInt(), c.step);
            EXPECT_EQ(b.readInt(), c.acct ? 1 : 0);
        }
        if (c.item5) {
            EXPECT_EQ(b.readInt(), c.terminating);
        }
        AttributedSetX<QvMachine, Status> list;
        ASSERT_TRUE(readList(b, c.step, list));
        UiLink<QvMachine>* cur = nullptr;
        QvMachine* m = list.next(cur);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m->name().data()), machine);
        ASSERT_NE(list.attribute(cur), nullptr);
        EXPECT_EQ(list.attribute(cur)->state(), c.first);
        EXPECT_EQ(list.attribute(cur)->exitStatus(), 3);
        // The same cursor is moved on once more: the list must hold exactly the one machine
        // appended.
        EXPECT_EQ(list.next(cur), nullptr);
        if (c.tail == 'b') {
            // The step's totals come first and the starter's second, one straight after the other
            // in the same record.
            Rusage job, starter;
            ASSERT_TRUE(b.read([&](QvStream& s) { return job.routeFastPath(s) && starter.routeFastPath(s); }));
            EXPECT_EQ(job.usage().ru_utime.tv_sec, 5);
            EXPECT_EQ(starter.usage().ru_utime.tv_sec, 7);
        }
        // Nothing may be left over, which is how an item sent but not expected is found in the
        // cases that have no golden file.
        EXPECT_TRUE(b.ok() && b.atEnd()) << b.left() << " bytes left";
        // The file holds the first record without its marks. The empty second record of an 'a'
        // tail is covered by the count above and not by the bytes.
        if (c.file != nullptr) golden(c.file, records[0], c.ours);
        EXPECT_TRUE(h.settled());
    }
}

// Shorter than the status list: no dispatch time after the id, a single optional item (the step's
// version, from peer 233 on), and no usages after the list. Even at step 219 there is just one
// record.
TEST_F(HierWireTest, AccountingListsAtEachVersion) {
    struct Case {
        int kind;
        int peer, step;
        bool to_startd;
        bool item2;
        const char* file;
    } cases[] = {
        {Out::ACCT, 232, 219, false, false, "schedd_report_160_v219.bin"},
        {Out::ACCT, 232, 220, false, false, "schedd_report_160_v220.bin"},
        {Out::ACCT, 232, 233, true, false, "schedd_report_160_v232.bin"},
        {Out::ACCT, 233, 219, true, true, nullptr},
        {Out::ACCT, 233, 220, false, true, nullptr},
        {Out::ACCT, 233, 233, true, true, nullptr},
        {Out::ACCT, 238, 238, false, true, "schedd_report_160_v238.bin"},
        {Out::ACCT_FAIL, 232, 219, false, false, nullptr},
        {Out::ACCT_FAIL, 233, 233, false, true, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind == Out::ACCT ? "160" : "160 re-send") + " peer " + std::to_string(c.peer) +
                     " step " + std::to_string(c.step) + (c.to_startd ? " to a startd" : " to the schedd"));
        const std::string v = c.file != nullptr ? std::string(c.file).substr(19, 3) : std::to_string(++n);
        const std::string machine = "gold-160-" + v;
        const std::string id = "gold.160." + v + ".0";
        HeldWireStep h(id, machine, c.step, true, S::STATE_COMPLETED);
        QvMachine* to = QvMachine::get_machine(c.to_startd ? "wire-parent" : "wire-schedd");
        to->setVersion(c.peer);
        HierarchicalOutboundTransaction* t = make(c.kind, h.step);
        t->get_ref("test");
        t->setMachine(to);
        // Sends to the schedd keep the destination the transaction was constructed with.
        if (c.to_startd) t->destination(QV_XactStartd);
        Status first;
        fillFinal(first, S::STATE_COMPLETED);
        t->appendStatus(*QvMachine::get_machine(machine.c_str()), first);
        // The list holds its own copy of the dispatch usage.
        UiLink<QvMachine>* at = nullptr;
        ASSERT_NE(t->statusList.next(at), nullptr);
        ASSERT_NE(t->statusList.attribute(at)->dispatchUsage(), nullptr);
        // Different pointers show that appending did not share the caller's object, so the list
        // does not depend on how long first lives.
        EXPECT_NE(t->statusList.attribute(at)->dispatchUsage(), first.dispatchUsage());
        const auto records = run(*t, c.peer, 1);
        EXPECT_EQ(t->ack, 1);
        t->rel_ref("test");

        ASSERT_EQ(records.size(), 1u);
        BodyReader b(records[0]);
        EXPECT_EQ(b.readString(), id);
        if (c.item2) {
            EXPECT_EQ(b.readInt(), c.step);
        }
        AttributedSetX<QvMachine, Status> list;
        ASSERT_TRUE(readList(b, c.step, list));
        UiLink<QvMachine>* cur = nullptr;
        ASSERT_NE(list.next(cur), nullptr);
        Status* got = list.attribute(cur);
        ASSERT_NE(got, nullptr);
        ASSERT_NE(got->dispatchUsage(), nullptr);
        EXPECT_EQ(got->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec, 11);
        EXPECT_EQ(got->dispatchUsage()->starterRusage().usage().ru_stime.tv_sec, 2);
        EXPECT_TRUE(b.ok() && b.atEnd()) << b.left() << " bytes left";
        if (c.file != nullptr) golden(c.file, records[0], false);
        EXPECT_TRUE(h.settled());
    }
}

// Both versions stay at 238 here; what varies is the answer, and with it the log text, the number
// of records and whether the step stays in the Starters table.
TEST_F(HierWireTest, TheSendersAnswers) {
    // 99 (only a schedd sends it) is followed by one record with the number
    // of networks; -1 from the schedd takes a terminated step off this node,
    // and for accounting is only logged.
    d.number_of_networks = 3;
    // mkdtemp writes the final name into this array, so it has to be writable. Pointing
    // terminated_dir at it keeps the cases that remove a step inside a scratch directory.
    char tmpl[] = "/tmp/qv-hwire-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    d.execute_dir.terminated_dir = string(tmpl);
    struct Case {
        int kind;
        int ack;
        size_t records;
        bool leaves;
        const char* logged;
    } cases[] = {
        {Out::STATUS, 1, 1, false, "H_STATUS_SEND: Acknowledgement(1) received from wire-schedd"},
        {Out::STATUS, 99, 2, false, "H_STATUS_SEND: Acknowledgement(99) received from wire-schedd"},
        {Out::STATUS_FAIL, 99, 2, false, "H_STATUS_FAIL: Acknowledgement(99) received from schedd(wire-schedd)"},
        {Out::STATUS, -1, 1, true,
         "H_STATUS_SEND: Schedd(wire-schedd) does not recognize step(ans.3.0).  The job step will be removed"},
        {Out::STATUS_FAIL, -1, 1, true, "H_STATUS_FAIL: Schedd(wire-schedd) does not recognize step(ans.4.0)."},
        {Out::ACCT, -1, 1, false, "H_ACCT_SEND: Schedd(wire-schedd) does not recognize step(ans.5.0).\n"},
        {Out::ACCT_FAIL, -1, 1, false, "H_ACCT_FAIL Schedd (wire-schedd) does not recognize step(ans.6.0)\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The number is the case's position, and the expected log texts spell it out (ans.3.0 is
        // the fourth case). Inserting a case before those means changing the texts too.
        const std::string id = "ans." + std::to_string(n++) + ".0";
        SCOPED_TRACE(id + " answer " + std::to_string(c.ack));
        HeldWireStep h(id, "wire-node", 238, true, S::STATE_COMPLETED);
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        QvMachine* to = QvMachine::get_machine("wire-schedd");
        to->setVersion(238);
        HierarchicalOutboundTransaction* t = make(c.kind, h.step);
        t->get_ref("test");
        t->setMachine(to);
        Status first;
        fillFinal(first, S::STATE_COMPLETED);
        t->appendStatus(*QvMachine::get_machine("wire-node"), first);
        // Opened after the setup, so that the text holds what the sender logged and little else.
        LogCapture log(D_ALWAYS | D_DAEMON);
        const auto records = run(*t, 238, c.ack);
        t->rel_ref("test");
        EXPECT_TRUE(has(log.text(), c.logged)) << log.text();
        ASSERT_EQ(records.size(), c.records);
        if (c.records == 2) {
            BodyReader b(records[1]);
            // The 3 is number_of_networks as set at the top of the test.
            EXPECT_EQ(b.readInt(), 3);
            EXPECT_TRUE(b.ok() && b.atEnd());
        }
        // An entry found comes with a reference, given back at once. After that the pointer is
        // only compared with null.
        StartdStep* e = d.Starters.getEntry(string(id.c_str()));
        if (e != nullptr) StartdStep::relRef(e, "test", __LINE__);
        EXPECT_EQ(e == nullptr, c.leaves);
        // A step that stayed must leave the table before settled() and before the next case; one
        // that the -1 answer took off is already gone.
        if (e != nullptr) d.Starters.removeEntry(h.step);
        EXPECT_TRUE(h.settled());
    }
    // rmdir removes only an empty directory, so anything left inside would keep it in place.
    rmdir(tmpl);
}

}  // namespace
