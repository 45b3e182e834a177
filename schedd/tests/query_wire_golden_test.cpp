// A job of fixed content as a query (31) answers it: the bytes the schedd's
// job of two steps makes on the query's route word, at the protocol versions
// whose forms differ, whole and with a running transaction that lets one
// step through, are kept under tests/golden; a client's decoding of those
// bytes encodes to the same bytes again. QV_GOLDEN_WRITE=1 writes the files
// anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/CpuUsage.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "job/Status.h"
#include "job/tests/MemoryWire.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/TrimJobStepTx.h"
#include "thread/Thread.h"

#ifndef QV_GOLDEN_DIR
#error QV_GOLDEN_DIR names the directory of the golden byte files
#endif

namespace {

// Below 100 a list sends no locate flag.
const int Versions[] = {99, 238};

// Sets the test thread's peer version and transaction for one encoding.
struct PeerScope {
    PeerScope(int version, TransAction* t) {
        Thread::getThread()->peerVersion = version;
        Thread::getThread()->transaction = t;
    }
    ~PeerScope() {
        Thread::getThread()->peerVersion = -1;
        Thread::getThread()->transaction = nullptr;
    }
};

RkJob* queriedJob() {
    RkJob* job = new RkJob();
    job->get_ref("test");
    job->number(7);
    job->scheddHost("sched.example");
    job->resmgrjobid();
    job->name("job7");
    job->submitHost("submit.example");
    job->queued(1000);
    job->queueKey(7);
    job->executableCount(1);
    job->schedulerId("sched-1");
    Credential* c = new Credential();
    c->uid(501);
    c->gid(20);
    c->userName("alice");
    c->groupName("staff");
    job->credential(*c);
    ClusterInfo* info = new ClusterInfo();
    info->appendScheddHistory("sched.example");
    info->submittingCluster = "east";
    job->clusterInfo(info);

    RkStep* first = new RkStep();
    first->number(0);
    first->name("first");
    job->addStep(first);
    first->createId();
    first->state(Step::STATE_RUNNING);
    // The state change stamps the time: fixed for the file.
    first->insert(QV_VarStepStateEnteredTime, Element::allocate_int64(1500));
    first->setUserHold(1, 500);
    first->messages("started");
    first->dispatched(2000);
    first->rc(3);
    first->setAcctingBits(1);
    StepVars& v = first->stepVars();
    v.jobClass = "short";
    v.executable = "/home/alice/run.sh";
    v.arguments = "-n 3 --quiet";
    v.initialDir = "/home/alice";
    v.output = "run.out";
    v.error = "run.err";
    first->stepUsage().usage().ru_utime = {12, 500};
    first->stepUsage().usage().ru_maxrss = 4096;
    QvMachine* m = QvMachine::get_machine("query-node1.example");
    Node* node = new Node();
    node->index(0);
    node->name("node0");
    node->setInitiatorCount(2);
    UiLink<QvMachine>* link = nullptr;
    NodeMachineUsage* u = node->addMachine(*m, link);
    u->count(2);
    u->addressVirtual("10.1.0.1");
    CpuUsage* cpu = new CpuUsage();
    cpu->addCpu(0);
    cpu->addCpu(1);
    u->cpuUsages({cpu});
    first->addNode(node);
    first->machineStatus().insert_last(*m, link);
    Status* st = first->machineStatus(*m);
    st->state(Status::STATE_RUNNING);
    st->setMessage(Status::MSG_INFO, "running on node1");

    RkStep* second = new RkStep();
    second->number(1);
    second->name("second");
    job->addStep(second);
    second->createId();
    second->prio(5);
    second->stepGIPS(1.25);
    second->stepVars().jobClass = "long";
    second->migrateFromHosts().insert("old.example");
    second->migrateFromHosts().insert("older.example");
    return job;
}

std::string encoded(Element* e, int version, TransAction* t) {
    PeerScope peer(version, t);
    modeltest::MemoryWire w(RkStep::JobQueryRoute);
    EXPECT_TRUE(e->route(*w.out));
    w.out->endofrecord(TRUE);
    return std::string(w.d.dptr, static_cast<size_t>(w.d.dsize));
}

// Compares with the file (or writes it first).
void matchesGolden(const std::string& name, const std::string& made) {
    const std::string path = std::string(QV_GOLDEN_DIR) + "/" + name;
    if (const char* w = std::getenv("QV_GOLDEN_WRITE"); w != nullptr && std::string(w) == "1")
        std::ofstream(path, std::ios::binary).write(made.data(), static_cast<std::streamsize>(made.size()));
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, made) << path;
}

}  // namespace

TEST(QueryWireGolden, AJobAnsweredWholeOrByOneStepKeepsItsBytesAndComesBackTheSame) {
    RkJob* job = queriedJob();
    TrimJobStepTx onlySecond(string("sched.example.7.1"));
    for (int v : Versions) {
        for (bool trimmed : {false, true}) {
            SCOPED_TRACE("version " + std::to_string(v) + (trimmed ? ", one step" : ", whole"));
            const std::string bytes = encoded(job, v, trimmed ? &onlySecond : nullptr);
            matchesGolden("query_job_v" + std::to_string(v) + (trimmed ? "_step1" : "") + ".bin", bytes);

            // The client's side: decoded at the same version, the job makes
            // the same bytes again.
            datum d{static_cast<char*>(std::malloc(bytes.size())), static_cast<int>(bytes.size())};
            std::memcpy(d.dptr, bytes.data(), bytes.size());
            Element* back = nullptr;
            {
                PeerScope peer(v, nullptr);
                QvStream in(&d, XDR_DECODE);
                in.routeFlag(RkStep::JobQueryRoute);
                ASSERT_TRUE(Element::route_decode(in, back));
            }
            Job* j = dynamic_cast<Job*>(back);
            ASSERT_NE(nullptr, j);
            j->get_ref("test");
            EXPECT_EQ(trimmed ? 1 : 2, j->stepCount());
            EXPECT_EQ(bytes, encoded(j, v, nullptr));
            j->rel_ref("test");
            std::free(d.dptr);
        }
    }
    job->rel_ref("test");
}
