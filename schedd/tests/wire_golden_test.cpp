// The startds' status and accounting reports (63, 158, 160, 60) at the
// protocol versions whose forms differ: the bytes a report of fixed content
// makes are kept under tests/golden, and the schedd takes those very bytes.
// QV_GOLDEN_WRITE=1 writes the files anew.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "FiledStep.h"
#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "fwork/CommandDriver.h"
#include "job/DispatchUsage.h"
#include "schedd/AcctUpdateInboundTransaction.h"
#include "schedd/HierarchicalAcctUpdateInboundTransaction.h"
#include "schedd/HierarchicalStatusUpdateInboundTransaction.h"
#include "schedd/StatusUpdateInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

#ifndef QV_GOLDEN_DIR
#error QV_GOLDEN_DIR names the directory of the golden byte files
#endif

using namespace scheddtest;

namespace {

constexpr int Dispatch = 1700000200;
const int Versions[] = {219, 220, 232, 238};

std::string goldenPath(int command, int version) {
    return std::string(QV_GOLDEN_DIR) + "/schedd_report_" + std::to_string(command) + "_v" + std::to_string(version) +
           ".bin";
}

// Compares with the file (or writes it); the file's bytes.
std::vector<unsigned char> golden(int command, int version, const std::vector<unsigned char>& made) {
    const std::string path = goldenPath(command, version);
    if (const char* w = std::getenv("QV_GOLDEN_WRITE"); w != nullptr && std::string(w) == "1") {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(made.data()), made.size());
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(made, file) << path;
    return file;
}

// Runs T on the body as one record from peer; the answer, -99 when none.
template <class T>
int deliver(const char* peer, int version, const std::vector<unsigned char>& body) {
    TransactionExchange x(version);
    x.sendRecord(body);
    return x.run<T>(peer);
}

// A final status of fixed content, with a dispatch usage.
void fillFinal(Status& st) {
    Status* s = &st;
    s->state(Status::STATE_COMPLETED);
    s->exitStatus(3);
    DispatchUsage* du = new DispatchUsage();
    du->dispatchTime(Dispatch);
    du->stepRusage().usage().ru_utime.tv_sec = 11;
    du->starterRusage().usage().ru_stime.tv_sec = 2;
    du->addEvent(1, string("started"), Dispatch)->stepRusage().usage().ru_utime.tv_sec = 1;
    s->dispatchUsage(du);
}

void putStatus(QvStream& c, Status& s, int oldest) {
    if (oldest < 220) c.route(static_cast<Element*>(&s));
    else s.routeFastPath(c);
}

void putUsages(QvStream& c) {
    Rusage a, b;
    a.usage().ru_utime.tv_sec = 5;
    b.usage().ru_utime.tv_sec = 7;
    a.routeFastPath(c);
    b.routeFastPath(c);
}

// The report of one command at one version (machine versions as the step's).
std::vector<unsigned char> report(int command, int v, const char* machine, const char* id) {
    return TransactionExchange::recordBody(v, [&](QvStream& c) {
        string sid(id);
        int dispatch = Dispatch, oldest = v, acct = 1;
        c.route(sid);
        if (command == 63 || command == 158) c.route(dispatch);
        if (v > 232) {
            c.route(oldest);
            if (command == 63 || command == 158) c.route(acct);
        }
        if (command == 63 || command == 60) {
            Status s;
            fillFinal(s);
            putStatus(c, s, v);
        } else {
            Status* s = new Status();
            fillFinal(*s);
            Step::MachineStatusSet set;
            Step::MachineStatusSet::cursor_t cur = nullptr;
            set.insert_first(*QvMachine::get_machine(machine), s, cur);
            if (v < 220) c.route(static_cast<Element*>(&set));
            else set.encodeFastPath(c);
        }
        if (v >= 220 && (command == 63 || command == 158)) putUsages(c);
    });
}

// A running step on one machine at the version, accounting on.
struct Filed : FiledStep {
    Filed(RkDaemon& d, const std::string& jobId, const char* machine, int version)
        : FiledStep(d, jobId, {machine}, Status::STATE_RUNNING, Step::STATE_RUNNING, Dispatch, version) {
        step->setAcctingBits(1);
        ss->initStatus();
    }
};

}  // namespace

TEST(WireGolden, ReportsMatchTheirFilesAndTheScheddTakesThem) {
    for (int v : Versions) {
        for (int command : {63, 158, 160, 60}) {
            SCOPED_TRACE("command " + std::to_string(command) + " at " + std::to_string(v));
            const std::string machine = "gold-" + std::to_string(command) + "-" + std::to_string(v);
            const std::string job = "gold." + std::to_string(command) + "." + std::to_string(v);
            const std::vector<unsigned char> body =
                golden(command, v, report(command, v, machine.c_str(), (job + ".0").c_str()));
            RecordingDaemon d;
            d.numberOfNetworks(1);
            Filed f(d, job, machine.c_str(), v);
            int ack = -99;
            switch (command) {
                case 63: ack = deliver<StatusUpdateInboundTransaction>(machine.c_str(), v, body); break;
                case 158: ack = deliver<HierarchicalStatusUpdateInboundTransaction>(machine.c_str(), v, body); break;
                case 160: ack = deliver<HierarchicalAcctUpdateInboundTransaction>(machine.c_str(), v, body); break;
                case 60: ack = deliver<AcctUpdateInboundTransaction>(machine.c_str(), v, body); break;
            }
            EXPECT_EQ(1, ack);
            Status* stored = f.step->machineStatus(*QvMachine::get_machine(machine.c_str()));
            ASSERT_NE(nullptr, stored);
            if (command == 63 || command == 158) {
                EXPECT_EQ(Status::STATE_COMPLETED, stored->state());
                EXPECT_EQ(v >= 220 ? 5 : 0, f.ss->stepUsageTotal().usage().ru_utime.tv_sec);
            } else {
                ASSERT_NE(nullptr, stored->dispatchUsage());
                EXPECT_EQ(11, stored->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec);
                // The events travel in the untagged form only.
                EXPECT_EQ(v >= 220 ? 1 : 0, stored->dispatchUsage()->eventCount());
            }
        }
    }
}

TEST(WireGolden, TheStartdsAccountingUpdatesAreTaken) {
    // The startd's own 60s at both sides of the peer-version gate and of step
    // version 220, as its tests keep them.
    struct Case {
        int peer_version, step_version;
    } cases[] = {{232, 219}, {232, 220}, {233, 219}, {233, 220}};
    for (const Case& c : cases) {
        const std::string tag = "peer" + std::to_string(c.peer_version) + "_step" + std::to_string(c.step_version);
        SCOPED_TRACE(tag);
        std::ifstream in(std::string(QV_GOLDEN_DIR) + "/startd_acct_60_" + tag + ".bin", std::ios::binary);
        ASSERT_TRUE(in.good());
        const std::vector<unsigned char> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string job = "acctgold." + std::to_string(c.peer_version) + std::to_string(c.step_version);
        RecordingDaemon d;
        d.numberOfNetworks(1);
        Filed f(d, job, "node90", c.step_version);
        EXPECT_EQ(1, deliver<AcctUpdateInboundTransaction>("node90", c.peer_version, body));
        Status* stored = f.step->machineStatus(*QvMachine::get_machine("node90"));
        ASSERT_NE(nullptr, stored);
        ASSERT_NE(nullptr, stored->dispatchUsage());
        EXPECT_EQ(11, stored->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec);
        EXPECT_EQ(2, stored->dispatchUsage()->starterRusage().usage().ru_stime.tv_sec);
        EXPECT_EQ(c.step_version >= 220 ? 1 : 0, stored->dispatchUsage()->eventCount());
    }
}
