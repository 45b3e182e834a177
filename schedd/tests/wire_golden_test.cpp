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

#include "RecordingDaemon.h"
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

// The record's body bytes (the record marks taken out).
std::vector<unsigned char> bodyOf(const std::vector<unsigned char>& wire) {
    std::vector<unsigned char> out;
    size_t i = 0;
    while (i + 4 <= wire.size()) {
        const uint32_t mark = (uint32_t(wire[i]) << 24) | (uint32_t(wire[i + 1]) << 16) |
                              (uint32_t(wire[i + 2]) << 8) | uint32_t(wire[i + 3]);
        const size_t len = mark & 0x7fffffffu;
        i += 4;
        out.insert(out.end(), wire.begin() + i, wire.begin() + std::min(wire.size(), i + len));
        i += len;
        if (mark & 0x80000000u) break;
    }
    return out;
}

std::vector<unsigned char> encode(int version, const std::function<void(QvStream&)>& write) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    {
        QvStream c(new FileDesc(sv[0]), 30);
        c.setCommonVersion(version);
        c.encode();
        write(c);
        c.endofrecord(TRUE);
    }
    std::vector<unsigned char> wire;
    unsigned char buf[4096];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) wire.insert(wire.end(), buf, buf + n);
    close(sv[1]);
    return bodyOf(wire);
}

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
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    const uint32_t mark = 0x80000000u | static_cast<uint32_t>(body.size());
    unsigned char head[4] = {static_cast<unsigned char>(mark >> 24), static_cast<unsigned char>(mark >> 16),
                             static_cast<unsigned char>(mark >> 8), static_cast<unsigned char>(mark)};
    EXPECT_EQ(4, write(sv[0], head, 4));
    EXPECT_EQ(static_cast<ssize_t>(body.size()), write(sv[0], body.data(), body.size()));
    shutdown(sv[0], SHUT_WR);
    QvStream client(new FileDesc(sv[0]), 30);
    QvStream server(new FileDesc(sv[1]), 30);
    server.setCommonVersion(version);
    server.decode();
    CommandDriver<T>::run(server, Machine::get_machine(peer), nullptr);
    shutdown(sv[1], SHUT_WR);
    client.decode();
    int ack = -99;
    if (!xdr_int(client.xdrs(), &ack)) ack = -99;
    return ack;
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
    return encode(v, [&](QvStream& c) {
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

struct Filed {
    RkJob* job;
    RkStep* step;
    ScheddStep* ss;
    Filed(RkDaemon& d, const std::string& jobId, const char* machine, int version) : job(makeJob(950, 0)) {
        job->id(string(jobId.c_str()));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        step = new RkStep();
        step->id(string((jobId + ".0").c_str()));
        job->addStep(step);
        addMachine(step, machine, Status::STATE_RUNNING)->setVersion(version);
        step->insertState(Step::STATE_RUNNING);
        step->dispatched(Dispatch);
        step->setAcctingBits(1);
        d.insertJob(job, 0);
        ss = d.findStep(step->id(), "test");
        ss->initStatus();
    }
    ~Filed() {
        ss->rel_stepRef("test");
        job->rel_ref("test");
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
