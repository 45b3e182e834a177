// An outside scheduler's start of a step (217): the answers, and the
// dispatch data built from the resources it chose.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "api/common/RmStartJobStepParms.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "job/Node.h"
#include "job/Task.h"
#include "schedd/RmStartJobStepInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Sends a start request to a daemon whose outward steps are replaced, and checks the answer, the
// step's state and the nodes, tasks, CPUs and networks built from the request. RmDaemon counts
// start orders instead of carrying them out, Filed puts a one-step job into its queue, and
// parmsFor and entry describe the chosen machines. Tests of the answers go through rmStart and the
// whole transaction; tests of the dispatch data call assign_resources directly on the step.
// Machines that have to be found are first registered with known.
struct RmDaemon : RecordingDaemon {
    int orders = 0;
    std::string self = "rs-self";
    RmDaemon() { setNegotiatorQueue(new MachineQueue(), Machine::get_machine("rs-cm")); }
    // Gives the daemon a machine name of its own, so a test can fence that machine through
    // QvMachine without touching the real host.
    string localHostName() override { return string(self.c_str()); }
    int queueNegotiator(OutboundTransAction* t) override {
        // Taking and dropping a reference disposes of a transaction that nobody else holds, as a
        // queue would after sending it. The return value 1 reports it as queued.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
    void hierarchicalJobStart(ScheddStep*, RkStep*, Vector<string>&, bool, QvMCluster*) override { ++orders; }
    void startPreserveStepThread(ScheddStep*) override {}
};

qvr_machine_data entry(const char* name, int tasks, std::vector<std::vector<int>> cpus = {}) {
    qvr_machine_data m;
    m.machine_name = name;
    m.task_count = tasks;
    // Without CPU lists the entry carries just a task count. With them, task ids run from 0 within
    // the entry, so {{4, 5}, {6}} gives task 0 CPUs 4 and 5 and task 1 CPU 6.
    m.has_task_list = !cpus.empty();
    int id = 0;
    for (auto& c : cpus) m.task_list.push_back({id++, c});
    return m;
}

// Sends the start from a daemon peer; cutBytes cuts the record's body.
int rmStart(RmStartJobStepParms& p, int cutBytes = -1) {
    TransactionExchange x;
    if (cutBytes < 0) {
        x.send([&](QvStream& c) {
            p.route(c);
            c.endofrecord(TRUE);
        });
    } else {
        // The body is first encoded in full and then shortened, so the cut may fall in the middle
        // of a field. A cut longer than the body leaves it whole.
        std::vector<unsigned char> body = TransactionExchange::recordBody(238, [&](QvStream& c) { p.route(c); });
        if (body.size() > static_cast<size_t>(cutBytes)) body.resize(static_cast<size_t>(cutBytes));
        x.sendRecord(body);
    }
    return x.run<RmStartJobStepInboundTransaction>("rs-api");
}

struct Filed {
    RkJob* job;
    RkStep* step;
    Filed(RmDaemon& d, int number, Step::parallel_mode mode, Job::step_type type = Job::BATCH,
          const char* scheduler = RkDaemon::OwnSchedulerId) {
        job = makeJob(number, 1, type);
        // The daemon's own scheduler id is the default; one test passes another to reach the rule
        // for outside schedulers.
        job->schedulerId(string(scheduler));
        step = stepOf(job, 0);
        step->mode(mode);
        EXPECT_EQ(0, d.insertJob(job, 0));
    }
    // Releases the test's reference to the job. A Filed is declared after its daemon, so it is
    // destroyed first.
    ~Filed() { job->rel_ref("test"); }
    std::string id() const { return step->id().c_str(); }
};

RmStartJobStepParms* parmsFor(const std::string& id, std::vector<qvr_machine_data> machines) {
    RmStartJobStepParms* p = new RmStartJobStepParms();
    // Returned with one reference under "test", which the caller releases when done.
    p->get_ref("test");
    p->StepId = string(id.c_str());
    p->getResource()->machine_list = std::move(machines);
    return p;
}

void known(std::initializer_list<const char*> names) {
    for (const char* n : names) QvMachine::get_machine(n)->setVersion(238);
}

}  // namespace

TEST(RmStart, AnswersByTheScheddAndTheStep) {
    known({"rs-a"});
    RmDaemon d;
    Filed idle(d, 801, Step::SERIAL), running(d, 802, Step::SERIAL);
    running.step->insertState(Step::STATE_RUNNING);
    RmStartJobStepParms* p = parmsFor(idle.id(), {entry("rs-a", 1)});
    // The comma expression sets the step id and then yields p, so the request goes out with an id
    // that is not in the queue.
    EXPECT_EQ(-2, rmStart(*(p->StepId = string("host.899.0"), p)));
    p->StepId = running.step->id();
    // A running step is refused with -3: the step exists, but it is not idle.
    EXPECT_EQ(-3, rmStart(*p));
    QvMachine::get_machine("rs-self")->set_schedd_fenced(1);
    p->StepId = idle.step->id();
    // The step is idle now, so the fence on the daemon's own machine is what gives -5. It is
    // lifted again before the start that has to succeed.
    EXPECT_EQ(-5, rmStart(*p));
    QvMachine::get_machine("rs-self")->set_schedd_fenced(0);
    p->startdEnforceWallClock = 7;
    EXPECT_EQ(1, rmStart(*p));
    EXPECT_EQ(Step::STATE_PENDING, idle.step->state());
    EXPECT_EQ(1, d.orders);
    // The request carried 7, but the step keeps 1: the value is treated as a yes or no.
    EXPECT_EQ(1, idle.step->startdEnforceWallClock());
    EXPECT_NE(0, idle.step->dispatched());
    p->rel_ref("test");
}

TEST(RmStart, ASerialStepGetsOneNodeWithTheMasterTaskAndTheFirstCpus) {
    known({"rs-b", "rs-c"});
    RmDaemon d;
    Filed f(d, 810, Step::SERIAL);
    // A serial step uses the first entry and its first task: rs-b with CPUs 4 and 5, hence a CPU
    // count of 2. The list {6}, the task count of 2 and the machine rs-c have no effect, and the
    // total is one task instance, the master.
    RmStartJobStepParms* p = parmsFor(f.id(), {entry("rs-b", 2, {{4, 5}, {6}}), entry("rs-c", 1)});
    ASSERT_EQ(1, RmStartJobStepInboundTransaction::assign_resources(f.step, p));
    ASSERT_EQ(1, f.step->nodes().size());
    ASSERT_EQ(1, f.step->machineCount());
    UiLink<Node>* nl = nullptr;
    Node* n = f.step->getFirstNode(nl);
    ASSERT_EQ(1u, n->tasks().size());
    EXPECT_EQ(Task::MASTER, n->tasks()[0]->taskType());
    UiLink<QvMachine>* ml = nullptr;
    EXPECT_EQ("rs-b", std::string(n->getFirstMachine(ml)->name().c_str()));
    UiLink<QvMachine>* ul = nullptr;
    NodeMachineUsage* u = n->machineUsage(*QvMachine::get_machine("rs-b"), ul);
    ASSERT_NE(nullptr, u);
    ASSERT_EQ(1u, u->cpuUsages().size());
    EXPECT_EQ(2, u->cpuUsages()[0]->cpuCount());
    EXPECT_EQ(1, f.step->totalTaskInstances());
    p->rel_ref("test");
}

TEST(RmStart, ParallelEntriesShareNodesByTaskCount) {
    known({"rs-d", "rs-e", "rs-f"});
    for (Job::step_type type : {Job::BATCH, Job::INTERACTIVE}) {
        SCOPED_TRACE(type);
        RmDaemon d;
        Filed f(d, type == Job::BATCH ? 820 : 821, Step::PARALLEL, type);
        RmStartJobStepParms* p =
            parmsFor(f.id(), {entry("rs-d", 2, {{0, 1}, {2, 3}}), entry("rs-e", 2, {{0}, {1}}), entry("rs-f", 1)});
        qvr_network_usage us, ip, eth, other;
        us.mode = QVR_US_MODE;
        ip.mode = QVR_IP_MODE;
        ip.network_type = QVR_MULTILINK_NETWORK;
        eth.network_type = QVR_ETHERNET_NETWORK;
        other.network_type = 9;
        p->getResource()->network_usage_list = {us, ip, eth, other};
        ASSERT_EQ(1, RmStartJobStepInboundTransaction::assign_resources(f.step, p));
        ASSERT_EQ(2, f.step->nodes().size());
        EXPECT_EQ(3, f.step->machineCount());
        UiLink<Node>* nl = nullptr;
        Node* shared = f.step->getFirstNode(nl);
        Node* single = f.step->getNextNode(nl);
        EXPECT_EQ(2, shared->minInstances());
        EXPECT_EQ(2, shared->maxInstances());
        EXPECT_EQ(2, shared->machineCount());
        EXPECT_EQ(1, single->maxInstances());
        const bool batch = type == Job::BATCH;
        // A batch step has a master task besides the parallel one, placed on the first node. An
        // interactive step has none, so that node holds a single task.
        EXPECT_EQ(batch ? 2u : 1u, shared->tasks().size());
        EXPECT_EQ(1u, single->tasks().size());
        // Task ids are kept per machine and joined in entry order: 0, 1 from rs-d, then 0, 1 again
        // from rs-e.
        EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), shared->getAnyNonMasterTask()->taskIds());
        UiLink<QvMachine>* ul = nullptr;
        NodeMachineUsage* u = shared->machineUsage(*QvMachine::get_machine("rs-d"), ul);
        ASSERT_NE(nullptr, u);
        ASSERT_EQ(2u, u->cpuUsages().size());
        // The second usage on rs-d belongs to its second task, whose list is {2, 3}.
        EXPECT_EQ(2, u->cpuUsages()[1]->cpus()[0]);
        EXPECT_EQ(3, u->cpuUsages()[1]->cpus()[1]);
        const auto& nets = f.step->networkUsages();
        ASSERT_EQ(4u, nets.size());
        EXPECT_EQ(QvNetworkUsage::US, nets[0]->subsystem());
        // A usage in US mode gets one window, one in IP mode gets none.
        EXPECT_EQ(1, nets[0]->numberOfWindows());
        EXPECT_EQ(QvNetworkUsage::IP, nets[1]->subsystem());
        EXPECT_EQ(0, nets[1]->numberOfWindows());
        // The type left unset stays 0, multilink becomes 2 and Ethernet 1. The unlisted type 9
        // also ends as 1.
        EXPECT_EQ(0, nets[0]->networkType());
        EXPECT_EQ(2, nets[1]->networkType());
        EXPECT_EQ(1, nets[2]->networkType());
        EXPECT_EQ(1, nets[3]->networkType());
        // The context id is the usage's position in the list, counted from 0, so the fourth one
        // has 3.
        EXPECT_EQ(3, nets[3]->contextId());
        // 2 tasks on 2 instances, 1 on 1, and the master task of a batch step.
        EXPECT_EQ(batch ? 6 : 5, f.step->totalTaskInstances());
        p->rel_ref("test");
    }
}

TEST(RmStart, PvmAndNqsGetTaskInstancesOnly) {
    for (Step::parallel_mode mode : {Step::PVM, Step::NQS}) {
        RmDaemon d;
        Filed f(d, mode == Step::PVM ? 830 : 831, mode);
        // The machine rs-g is not registered with known. These modes succeed without placing
        // anything on it, so the step ends with no machines and no task instances.
        RmStartJobStepParms* p = parmsFor(f.id(), {entry("rs-g", 1)});
        ASSERT_EQ(1, RmStartJobStepInboundTransaction::assign_resources(f.step, p));
        EXPECT_EQ(0, f.step->machineCount());
        EXPECT_EQ(0, f.step->totalTaskInstances());
        p->rel_ref("test");
    }
}

TEST(RmStart, AssignmentsThatDoNotFitLeaveTheStepAlone) {
    known({"rs-h"});
    struct Case {
        const char* what;
        Step::parallel_mode mode;
        std::vector<qvr_machine_data> machines;
    };
    // Covers a missing entry, a name that is empty or cannot be found, a count below zero and a
    // CPU number equal to MaxCpu, the first one past the end of the set.
    std::vector<Case> cases = {
        {"serial without an entry", Step::SERIAL, {}},
        {"empty name", Step::PARALLEL, {entry("", 1)}},
        {"unknown name", Step::SERIAL, {entry("rs-nowhere.invalid", 1)}},
        {"negative count", Step::PARALLEL, {entry("rs-h", -2)}},
        {"cpu beyond the set", Step::SERIAL, {entry("rs-h", 1, {{RmStartJobStepParms::MaxCpu}})}},
    };
    int number = 840;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        RmDaemon d;
        Filed f(d, number++, c.mode);
        RmStartJobStepParms* p = parmsFor(f.id(), c.machines);
        // Goes through the whole transaction, so the refusal is seen as the answer -1, and the
        // checks below show that no machine was left on the step and no start was ordered.
        EXPECT_EQ(-1, rmStart(*p));
        EXPECT_EQ(Step::STATE_IDLE, f.step->state());
        EXPECT_EQ(0, f.step->machineCount());
        EXPECT_EQ(0, d.orders);
        p->rel_ref("test");
    }
}

TEST(RmStart, CutRequestsGetNoAnswer) {
    known({"rs-i"});
    RmDaemon d;
    Filed f(d, 850, Step::SERIAL);
    RmStartJobStepParms* p = parmsFor(f.id(), {entry("rs-i", 1, {{0}})});
    // The cuts fall at different depths of the record, from an empty body onward. A request that
    // cannot be decoded is dropped before the step is touched, and -99 stands for no answer.
    for (int bytes : {0, 4, 12, 40, 80}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(-99, rmStart(*p, bytes));
    }
    EXPECT_EQ(Step::STATE_IDLE, f.step->state());
    EXPECT_EQ(0, f.step->machineCount());
    p->rel_ref("test");
}

TEST(RmStart, AParallelStepOfAnOutsideSchedulerWaitsForTheKeyRange) {
    known({"rs-j"});
    LogCapture log(D_ALWAYS);
    RmDaemon d;
    // Both conditions matter here: the step is parallel and its job belongs to a scheduler other
    // than the daemon's own. The parallel mode alone does not give -4.
    Filed f(d, 860, Step::PARALLEL, Job::BATCH, "outside");
    RmStartJobStepParms* p = parmsFor(f.id(), {entry("rs-j", 1)});
    EXPECT_EQ(-4, rmStart(*p));
    EXPECT_EQ(Step::STATE_IDLE, f.step->state());
    // The log must not mention JOB_START, since the step has not started and remains idle.
    EXPECT_EQ(std::string::npos, log.text().find("JOB_START"));
    p->rel_ref("test");
}
