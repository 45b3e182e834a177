/*
 * Turns a start order into a placed step. The full job comes by reference from the order or is
 * decoded from its job buffer, is encoded again with enableRoute choosing the elements for this
 * node, and is decoded into a second Job whose first step goes to place(). The HIC read lock spans
 * encoding, rebuild and placement, while the machine lock ends before the placement. do_command
 * only records the outcome; the destructor hands it to the waiting delivery and then releases the
 * semaphore.
 */
#include "startd/LocalJobStartTransaction.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "job/HierarchicalCommunique.h"
#include "job/HierarchicalData.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Task.h"
#include "sdo/stream/QvStream.h"
#include "startd/OpenStreamOutboundTransaction.h"
#include "startd/QvSwitchTableList.h"
#include "startd/Startd.h"
#include "startd/StartdJobStartOrder.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/Semaphore.h"
#include "util/dprintf.h"

namespace {

constexpr RouteFlag_t JobBufferRoute = 0xA40000E3;
constexpr RouteFlag_t TrimmedRoute = 0x24000003;
// Encoder and decoder of the trimmed buffer both take this version and the flag above; if they
// differed, the rebuild would read another layout than was written.
constexpr int TrimmedVersion = 238;

int nodeCount(Step* s) {
    int n = 0;
    UiLink<Node>* link = nullptr;
    for (Node* node = s->getFirstNode(link); node != nullptr; node = s->getNextNode(link)) ++n;
    return n;
}

// A time of 0 counts as not dispatched. strftime returns 0 when the text does not fit into the 64
// bytes, and the buffer is then not used.
string dispatchText(time_t t) {
    if (t == 0) return string("UNKNOWN");
    char buf[64];
    struct tm tm_buf {};
    if (localtime_r(&t, &tm_buf) == nullptr || strftime(buf, sizeof buf, "%c", &tm_buf) == 0) return string("UNKNOWN");
    return string(buf);
}

// Only the success of the lookup counts; the address found is thrown away. Null and empty names
// are refused before the resolver is asked.
bool parentResolves(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    sockaddr_storage addr{};
    socklen_t len = 0;
    return HostResolver::addressOf(name, AF_UNSPEC, addr, len) == 0;
}

}  // namespace

std::function<void()> LocalJobStartTransaction::beforePlacement;

// The references taken on the communique and the order last until the destructor. Below version
// 220 the order's own job is shared and referenced here; from 220 on only the tree level is noted,
// and do_command decodes the job later. The status word is preset to 1, which is what it keeps
// when a late outcome is dropped.
LocalJobStartTransaction::LocalJobStartTransaction(Semaphore* sem, int* status, HierarchicalCommunique& hc,
                                                   StartdJobStartOrder* o)
    : OutboundTransAction(LocalJobStartCmd, SockStream), _semaphore(sem), _status(status), hic(&hc), order(o) {
    hic->get_ref(nullptr);
    order->get_ref(nullptr);
    if (_status != nullptr) *_status = 1;
    oldest_qv_version = order->get_oldest_qv_version();
    if (oldest_qv_version < 220) {
        full_job = order->getJob();
        if (full_job != nullptr) full_job->get_ref(__PRETTY_FUNCTION__);
    } else {
        _depth = hc.level();
    }
    // The clock starts at construction, so time spent waiting in the queue counts against the
    // delivery time-out too.
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(HierarchicalCommunique::delivery_timeout_ms.load());
}

LocalJobStartTransaction::~LocalJobStartTransaction() {
    static const char* fn = "virtual LocalJobStartTransaction::~LocalJobStartTransaction()";
    releaseData();
    if (job != nullptr) job->rel_ref(fn);
    if (full_job != nullptr) full_job->rel_ref(fn);
    const string id = order->stepId();
    if (std::chrono::steady_clock::now() > deadline_) {
        dprintfx(D_ALWAYS,
                 "%s: The start of step %s ended after the delivery of its order timed out; its outcome (%d) is "
                 "dropped.\n",
                 fn, id.data(), outcome_);
    } else if (_status != nullptr) {
        *_status = outcome_;
    }
    order->rel_ref(nullptr);
    // Released after the status word is settled, because the delivery may read and discard it as
    // soon as it wakes. This happens for a dropped outcome as well, or the delivery would keep
    // both for good.
    if (_semaphore != nullptr) _semaphore->v();
    hic->rel_ref(nullptr);
    if (queue_ref_ != nullptr) {
        MachineQueue* q = queue_ref_;
        queue_ref_ = nullptr;
        q->rel_ref(fn);
    }
}

// The buffer is freed by routing it through an XDR_FREE stream. Clearing the pointer afterwards is
// what lets do_command call this on several paths and the destructor once more.
void LocalJobStartTransaction::releaseData() {
    if (_data.dptr == nullptr) return;
    QvStream freeing(&_data, XDR_FREE);
    freeing.route(&_data);
    _data.dptr = nullptr;
    _data.dsize = 0;
}

// Answers 1 to keep an element in the trimmed job and 0 to leave it out. Elements of other types,
// and those whose cast fails, are kept.
int LocalJobStartTransaction::enableRoute(Element* e) {
    if (e == nullptr) return 1;
    const string local = HostResolver::localName();
    switch (e->sub_type()) {
    case QV_NodeType: {
        auto* n = dynamic_cast<Node*>(e);
        if (n == nullptr) return 1;
        UiLink<QvMachine>* link = nullptr;
        // One matching machine keeps the whole node. With machines a and b on host b, the first
        // comparison only logs and the second returns 1; a node without machines is left out.
        for (QvMachine* m = n->getFirstMachine(link); m != nullptr; m = n->getNextMachine(link)) {
            if (Machine::nameCompare(m->name().data(), local.data()) == 0) {
                dprintfx(D_DAEMON, "JOB_START: Step is received on node  %s.\n", m->name().data());
                return 1;
            }
            dprintfx(D_DAEMON, "JOB_START: Local machine is %s, the first machine in the node object is %s.\n",
                     local.data(), m->name().data());
        }
        dprintfx(D_DAEMON, "JOB_START: Node type is not received.\n");
        return 0;
    }
    case QV_TaskType: {
        // From version 220 the master task lives only at the top of the tree.
        auto* t = dynamic_cast<Task*>(e);
        // At version 230 and depth 2 the master task is left out and other tasks stay; at version
        // 219 the master stays at every depth, since the depth is not recorded there.
        if (t == nullptr || oldest_qv_version < 220 || t->taskType() != Task::MASTER) return 1;
        if (_depth != 0) return 0;
        dprintfx(D_HIERARCHY, "JOB_START_ORDER: Master Task is sent to root Node.\n");
        return 1;
    }
    case QV_MachineType: {
        auto* m = dynamic_cast<QvMachine*>(e);
        if (m == nullptr) return 1;
        if (Machine::nameCompare(m->name().data(), local.data()) != 0) return 0;
        dprintfx(D_DAEMON, "JOB_START: Comparing local machine %s with %s.\n", local.data(), m->name().data());
        return 1;
    }
    default: return 1;
    }
}

void LocalJobStartTransaction::do_command() {
    static const char* fn = "virtual void LocalJobStartTransaction::do_command()";
    status_ = 1;
    dprintfx(D_DAEMON | D_COMMAND, "@@@ LocalJobStartTransaction - Received start order using Hierarchical Communication.\n");
    // The same boundary as in the constructor: 219 uses the job already referenced there, 220
    // decodes one here.
    if (oldest_qv_version > 219) {
        dprintfx(D_HIERARCHY, "JOB_START: job buffer is enabled.\n");
        if (full_job != nullptr) full_job->rel_ref(fn);
        full_job = new Job;
        full_job->get_ref(fn);
        const string& bytes = order->jobBuffer();
        datum d;
        if (bytes.length() > 0) {
            d.dsize = bytes.length();
            d.dptr = static_cast<char*>(std::malloc(static_cast<size_t>(d.dsize)));
            std::memcpy(d.dptr, bytes.data(), static_cast<size_t>(d.dsize));
        }
        // Stays 0 unless a decode succeeds, so a buffer that was never decoded ends in the same
        // error as a damaged one.
        int ok = 0;
        if (d.dptr != nullptr) {
            QvStream in(&d, XDR_DECODE);
            in.routeFlag(JobBufferRoute);
            in.setCommonVersion(oldest_qv_version);
            Element* e = full_job;
            StartdMachine::RouteLock machine(fn);
            StartdMachine::ForeignJob foreign;
            ok = Element::route_decode(in, e);
        }
        // Freeing a null pointer does nothing, so this serves with and without a copy.
        std::free(d.dptr);
        if (!ok) {
            dprintfx(D_ALWAYS, "JOB_START: The job buffer of step %s cannot be read.\n", order->stepId().data());
            outcome_ = HierarchicalData::HIC_COMM_ERROR;
            return;
        }
        dprintfx(D_HIERARCHY, "JOB_START: full_job is routed out of from the job buffer.\n");
    } else {
        dprintfx(D_HIERARCHY, "JOB_START: job buffer is disabled.\n");
    }
    JobStep::cursor_t c = nullptr;
    // Only the first step of the job is started. A missing job and a job without steps both end
    // here, before any lock that would need releasing is taken.
    Step* first = full_job != nullptr ? full_job->getFirstJobStep(c) : nullptr;
    if (first == nullptr) {
        dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
        outcome_ = HierarchicalData::HIC_COMM_ERROR;
        return;
    }
    dprintfx(D_ALWAYS, "The count of node objects in full Job Step %s is %d.\n", first->id().data(), nodeCount(first));

    Startd* d = Startd::theStartd;
    // Null without a Startd; the same test decides about the release further down, so the two stay
    // paired.
    Semaphore* hic_lock = d != nullptr ? &d->Starters.getHicLock() : nullptr;
    if (hic_lock != nullptr) {
        dprintfx(D_LOCK, "%s: Attempting to lock HIC for read, value = %d\n", fn, hic_lock->getValue());
        hic_lock->pr();
        dprintfx(D_LOCK, "%s: Got HIC read lock, value = %d\n", fn, hic_lock->getValue());
    }
    int result = 0;
    // Tells whether place() ran, since a result of 0 is also one of its real answers.
    bool reached = false;
    // The job holds this machine's own record: it is encoded under the
    // machine lock, so that no admission's change is half in it. The rebuild
    // reads that copy into throw-away records: other steps read the live one
    // meanwhile (a status its SMT state, the starter table its run policy).
    // Released before the placement, which takes the starter table's lock
    // first.
    std::optional<StartdMachine::RouteLock> machine;
    machine.emplace(fn);
    {
        QvStream out(&_data, XDR_ENCODE);
        out.routeFlag(TrimmedRoute);
        out.setCommonVersion(TrimmedVersion);
        Element* e = full_job;
        if (!out.route(e)) {
            dprintfx(D_ALWAYS, "JOB_START: Job cannot be send to buffer.\n");
            outcome_ = HierarchicalData::HIC_COMM_ERROR;
        } else {
            dprintfx(D_ALWAYS, "Buffering the Job Object is completed successfully.\n");
            out.xdrbuf_flush();
        }
    }
    // The outcome is still its initial 1 only if the encoding succeeded.
    if (outcome_ == 1) {
        QvStream in(&_data, XDR_DECODE);
        in.routeFlag(TrimmedRoute);
        in.setCommonVersion(TrimmedVersion);
        if (job != nullptr) job->rel_ref(fn);
        job = new Job;
        job->get_ref(fn);
        Element* e = job;
        JobStep::cursor_t jc = nullptr;
        int rebuilt;
        {
            StartdMachine::ForeignJob foreign;
            rebuilt = Element::route_decode(in, e);
        }
        machine.reset();
        Step* s = rebuilt ? job->getFirstJobStep(jc) : nullptr;
        // A failed decode, a job without steps and a step of another class all give null here and
        // share one error path.
        step = dynamic_cast<StartdStep*>(s);
        if (step == nullptr) {
            dprintfx(D_ALWAYS, "Rebuilding the Job from buffer is failed.\n");
            outcome_ = HierarchicalData::HIC_COMM_ERROR;
            releaseData();
        } else {
            dprintfx(D_ALWAYS, "Rebuild the trimmed Job Object  from buffer Stream.\n");
            // Keeps the step alive through the placement and the handling of its result; the
            // matching release is at the end.
            StartdStep::getRef(step, fn, __LINE__);
            if (beforePlacement) beforePlacement();
            result = place(step);
            reached = true;
            releaseData();
        }
    }
    // Covers the path where encoding failed; after a rebuild the lock is already gone and this
    // does nothing.
    machine.reset();
    if (hic_lock != nullptr) {
        dprintfx(D_LOCK, "%s: Releasing lock on HIC , value = %d\n", fn, hic_lock->getValue());
        hic_lock->v();
    }
    releaseData();
    // Without a placement no step reference was taken and the outcome already holds the error.
    if (!reached) return;
    // Runs after the HIC lock is released. A result of 1 leaves the outcome at 1, -1 and 0 become
    // their own error codes, and anything below -2, such as -3, gives 0. A result of -2 matches no
    // branch and also leaves 1.
    if (result == 1) {
        step->alertNTBLsources();
        step->buildLocalNetworks();
    } else if (result == -1) {
        outcome_ = HierarchicalData::HIC_STEP_ALREADY_RUNNING;
    } else if (result == 0) {
        outcome_ = HierarchicalData::HIC_UNABLE_TO_START_STEP;
    } else if (result < -2) {
        outcome_ = 0;
    }
    StartdStep::relRef(step, fn, __LINE__);
    step = nullptr;
}

// Gives the step its place in the tree before initialize() and acceptance run. Returns 0 when
// initialize() fails or there is no Startd to hold the starter table; otherwise the answer of
// acceptance or of the table.
int LocalJobStartTransaction::place(StartdStep* s) {
    static const char* fn = "int LocalJobStartTransaction::place(StartdStep*)";
    dprintfx(D_ALWAYS, "The count of node objects in trimmed Job Step %s is %d.\n", s->id().data(), nodeCount(s));
    dprintfx(D_DAEMON, "JOB_START: Step %s (dispatched at %s) received from node (%s).\n", s->id().data(),
             dispatchText(s->dispatched()).data(), hic->cameFrom().data());
    if (s->jobKey() != -1) dprintfx(D_ALWAYS, "JOB_START: Step %s, is assigned job key %d.\n", s->id().data(), s->jobKey());
    Startd* d = Startd::theStartd;
    const int networks = d != nullptr ? d->getNumberOfNetworks() : 0;
    s->numberOfNetworks(networks);
    dprintfx(D_NETWORKS, "NVX: %s: Set number_of_networks=%d for %s\n", fn, networks, s->id().data());
    s->parentNode(hic->cameFrom());
    s->children(hic->children());
    s->level(hic->level());
    if (oldest_qv_version >= 220) {
        // Level 0 is the root and has no parent to connect to. For the others, the order's
        // connections are offered to the parent before the transaction that opens a stream is
        // queued.
        if (s->level() > 0) {
            // The machine table makes a record for any name, so a parent
            // whose name does not resolve is skipped here.
            QvMachine* parent = parentResolves(s->parentNode().data()) ? QvMachine::get_machine(s->parentNode().data())
                                                                        : nullptr;
            if (parent != nullptr) {
                order->reUseConnections(parent);
                parent->queueStartd(new OpenStreamOutboundTransaction());
            }
        }
        order->moveReusableStreamsList(s);
    }
    // One table list per child, so the child count must be set before this loop; 3 children get 3
    // lists.
    for (int i = 0; i < s->children(); ++i) s->addChildSaveTables(new QvSwitchTableList);
    dprintfx(D_ALWAYS, "The Step is received from node (%s) Hierarchically.\n", s->parentNode().data());
    dprintfx(D_ALWAYS, "The Job is sent to  (%d) children  Hierarchically.\n", s->children());
    dprintfx(D_ALWAYS, "My current level in Hierarchical Tree is (%d).\n", s->level());
    s->allChildren(hic->destinations());
    // Here 1 means failure, unlike the results below, where 1 means success.
    if (s->initialize() == 1) return 0;
    int result = s->accept_start_job_request();
    // Only an accepted step enters the starter table, with its fanout and sequence vectors already
    // set. The table's answer then replaces that of acceptance.
    if (result == 1) {
        s->fanout(hic->fanout());
        s->initSequenceVectors();
        result = d != nullptr ? d->Starters.addEntry(s) : 0;
    }
    return result;
}
