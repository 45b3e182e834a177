/*
 * Turns a decoded start order into the local start of its step and keeps the machines asked for
 * reusable connections. Decoding routes two job map buffers onto the order's job and passes other
 * attributes to the base class. Delivery wraps the order in a transaction and queues it to the
 * local machine. The machine list has one owner at a time: it grows in the order, may move to the
 * step, and is withdrawn by the destructor if it is still here.
 */
#include "startd/StartdJobStartOrder.h"

#include <cstdlib>

#include "config/QvMachine.h"
#include "fwork/MachineQueue.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/LocalJobStartTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

StartdJobStartOrder::StartdJobStartOrder(int arg) : JobStartOrder(arg) {}

StartdJobStartOrder::~StartdJobStartOrder() {
    static const char* fn = "virtual StartdJobStartOrder::~StartdJobStartOrder()";
    // The list is null when no request was made and also after moveReusableStreamsList, when the
    // step withdraws the requests instead.
    if (reusable_streams_machlist == nullptr) return;
    for (QvMachine* m : *reusable_streams_machlist) {
        dprintfx(D_XDR, "%s: Step %s removes request for re-usable streams for port %d on machine %s.\n", fn,
                 stepId().data(), startdPort(), m->name().data());
        m->removeReusableStreamsRequest(startdPort());
    }
    delete reusable_streams_machlist;
    reusable_streams_machlist = nullptr;
}

JobStartOrder* StartdJobStartOrder::allocStartdJobStartOrder(int arg) { return new StartdJobStartOrder(arg); }

void StartdJobStartOrder::install() { JobStartOrder::_allocFcn = &StartdJobStartOrder::allocStartdJobStartOrder; }

int StartdJobStartOrder::startdPort() {
    // The port the startd queues to other startds use, as the step's own
    // requests name it.
    const int port = QvMachine::startd_stream_port.load();
    // A negative value means the port is not set, while 0 or above wins; next comes the running
    // startd's own port, then the default.
    if (port >= 0) return port;
    return Startd::theStartd != nullptr ? Startd::theStartd->netprocessStreamPort() : Startd::DefaultStreamPort;
}

int StartdJobStartOrder::decode(QV_Specification spec, QvStream& s) {
    static const char* fn = "virtual int StartdJobStartOrder::decode(QV_Specification, QvStream&)";
    // The job is the schedd's: its copy of this machine stays out of the
    // startd's own record.
    StartdMachine::ForeignJob foreign;
    if (spec != QV_VarJobStartOrderJobMap && spec != QV_VarJobStartOrderCredMap) return JobStartOrder::decode(spec, s);
    const char* name = spec == QV_VarJobStartOrderJobMap ? "QV_VarJobStartOrderJobMap" : "QV_VarJobStartOrderCredMap";
    const string job_id = getJob() != nullptr ? getJob()->id() : string();
    dprintfx(D_MULTICLUSTER, "%s: Routing %s for scale across job %s.\n", fn, name, job_id.data());
    datum buffer;
    int rc = s.route(&buffer);
    // Nonzero means success here and in route_decode. An order without a job sets rc back to 0, so
    // the buffer is taken off the stream but the decode reports failure.
    if (rc) {
        dprintfx(D_MULTICLUSTER, "%s: Applying %s buffer to scale across job %s.\n", fn, name, job_id.data());
        Element* target = getJob();
        rc = 0;
        if (target != nullptr) {
            QvStream in(&buffer, XDR_DECODE);
            // The inner stream takes the outer one's route flag and version, so that both are read
            // by the same format rules.
            in.routeFlag(s.routeFlag());
            in.setCommonVersion(s.getCommonVersion());
            rc = Element::route_decode(in, target);
        }
        if (!rc) dprintfx(D_ALWAYS, "%s: Cannot apply %s buffer to job %s.\n", fn, name, job_id.data());
    }
    std::free(buffer.dptr);
    buffer.dptr = nullptr;
    buffer.dsize = 0;
    return rc;
}

void StartdJobStartOrder::deliver(Semaphore* sem, int& status, HierarchicalCommunique& hc) {
    static const char* fn = "virtual void StartdJobStartOrder::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    dprintfx(D_HIERARCHY, "%s: Received %s from %s.\n", fn, type_name(), hc.cameFrom().data());
    if (Startd::theStartd != nullptr) Startd::theStartd->verification_needed = false;
    auto* t = new LocalJobStartTransaction(sem, &status, hc, this);
    // An in-process queue; the local start lets it go when it ends.
    auto* q = new MachineQueue();
    // The queue is handed over before enQueue, because the transaction may run, end and let the
    // queue go as soon as it is queued.
    t->holdQueue(q);
    q->enQueue(t, StartdMachine::local());
}

void StartdJobStartOrder::reUseConnections(QvMachine* m) {
    static const char* fn = "virtual void StartdJobStartOrder::reUseConnections(QvMachine*)";
    if (m == nullptr || get_oldest_qv_version() < 220) return;
    if (reusable_streams_machlist == nullptr) reusable_streams_machlist = new std::vector<QvMachine*>;
    // One entry per machine keeps requests and withdrawals paired: a second call for the same
    // machine adds neither.
    for (QvMachine* k : *reusable_streams_machlist)
        if (k == m) {
            dprintfx(D_XDR, "%s: Step %s previously requested re-usable streams for port %d on machine %s.\n", fn,
                     stepId().data(), startdPort(), m->name().data());
            return;
        }
    dprintfx(D_XDR, "%s: Step %s requests re-usable streams for port %d on machine %s.\n", fn, stepId().data(),
             startdPort(), m->name().data());
    m->requestReusableStreams(startdPort());
    reusable_streams_machlist->push_back(m);
}

void StartdJobStartOrder::moveReusableStreamsList(StartdStep* step) {
    if (step == nullptr) return;
    // The step withdraws the requests from now on (READY, or its end).
    step->reusableStreamsMachlist(reusable_streams_machlist);
    // Clearing the pointer completes the change of owner; otherwise the destructor would withdraw
    // the requests and delete a list the step now holds.
    reusable_streams_machlist = nullptr;
}
