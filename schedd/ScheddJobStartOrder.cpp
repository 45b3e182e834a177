/*
 * Builds the order that starts a step on its machines and turns the outcome of its delivery into
 * step changes. The constructor chooses by the oldest peer version whether the job travels as an
 * object or as a buffer encoded in advance. When the order is sent, encode adds the maps of one
 * cluster after the base's data if the step is scale-across. Success queues an event for the
 * resource manager, while failure rejects or vacates the step. The step reference taken at
 * construction lasts until the destructor, which keeps _step usable in between.
 */
#include "schedd/ScheddJobStartOrder.h"

#include <cstdlib>

#include "fwork/QvNetProcess.h"
#include "job/Job.h"
#include "job/UpdateStepRmEvent.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/TrimJobStepTx.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/LogText.h"
#include "util/dprintf.h"

namespace {
RkDaemon* daemonObject() { return dynamic_cast<RkDaemon*>(QvNetProcess::theQvNetProcess()); }
}  // namespace

// Leaves _step null; encode then routes the base's data alone and reportSuccess queues no event.
ScheddJobStartOrder::ScheddJobStartOrder(int oldest) : JobStartOrder(oldest) {}

ScheddJobStartOrder::ScheddJobStartOrder(RkStep* s, int targetIsMaster) : JobStartOrder(targetIsMaster) {
    _step = s;
    // Without a step the order stays bare: no version, job or step id is set.
    if (_step == nullptr) return;
    _step->get_ref("ScheddJobStartOrder::ScheddJobStartOrder(RkStep*, Boolean)");
    // One order serves all the machines, so the oldest peer decides the form for everyone: 219
    // gives the job object, 220 gives the buffer.
    const int v = _step->oldestQVVersion();
    set_oldest_qv_version(v);
    if (v < JobBufferVersion) {
        dprintfx(D_HIERARCHY, "JOB_START: job buffer is disabled for step %s.\n", _step->id().c_str());
        setJob(_step->job());
    } else {
        dprintfx(D_HIERARCHY, "JOB_START: job buffer is enabled for step %s.\n", _step->id().c_str());
        fillJobBuffer(v);
    }
    setStepId(_step->id());
}

ScheddJobStartOrder::~ScheddJobStartOrder() {
    if (_step != nullptr) _step->rel_ref("virtual ScheddJobStartOrder::~ScheddJobStartOrder()");
    _step = nullptr;
}

// Encodes the step's job into memory, with a TrimJobStepTx as the thread's current transaction
// while the job is routed. If the job is missing or the encoding fails, no buffer is set.
void ScheddJobStartOrder::fillJobBuffer(int version) {
    Job* job = _step->job();
    if (job == nullptr) return;
    datum d;
    {
        // The stream writes into d, so the inner block ends the stream before d.dptr is freed.
        QvStream out(&d, XDR_ENCODE);
        out.routeFlag(JobBufferRoute);
        out.setCommonVersion(version);
        TrimJobStepTx* tx = new TrimJobStepTx(_step->id());
        Thread* self = Thread::getThread();
        TransAction* previous = nullptr;
        if (self != nullptr) {
            previous = self->transaction;
            self->transaction = tx;
        }
        // The caller holds the step's write lock: routing must not take it.
        _step->disableContextLocking();
        Element* e = job;
        const int ok = out.route(e) && out.xdrbuf_flush();
        // Switched back on whether or not the routing worked, since ok is looked at only later.
        _step->enableContextLocking();
        // Must come before the delete, or the thread would go on pointing at a destroyed
        // transaction.
        if (self != nullptr) self->transaction = previous;
        delete tx;
        if (ok) jobBuffer(d.dptr, d.dsize);
    }
    std::free(d.dptr);
}

int ScheddJobStartOrder::routeMapBuffer(QvStream& s, int number, Context* map) {
    // The startds take each map as a counted buffer holding one record, which
    // they decode onto the order's job with the order's route word and version.
    datum d;
    int ok;
    {
        QvStream out(&d, XDR_ENCODE);
        out.routeFlag(s.routeFlag());
        out.setCommonVersion(s.getCommonVersion());
        Element* e = map;
        ok = out.route(e) && out.xdrbuf_flush();
    }
    // The number goes out only after the map was encoded whole, so a failed encoding leaves
    // nothing of this map on s.
    ok = ok && s.route(number) && s.route(&d);
    std::free(d.dptr);
    return ok;
}

// The base's data goes first and a failure there ends the order at once. The cluster maps are an
// addition for scale-across steps with a cluster name; in other cases the base's result is final.
int ScheddJobStartOrder::encode(QvStream& s) {
    int ok = JobStartOrder::encode(s);
    if (!ok) return 0;
    if (_step == nullptr || !_step->scaleAcross() || cluster_name.length() == 0) return ok;
    const char* fn = "virtual int ScheddJobStartOrder::encode(QvStream&)";
    // Held while the maps are routed, since they belong to the step's cluster attributes. The code
    // below has no early return, so a failed route also reaches the unlock.
    _step->lockRead(fn, __LINE__);
    dprintfx(D_MULTICLUSTER, "%s: Routing buffers for scale across step %s.\n", fn, _step->id().c_str());
    RkStep::ClusterCursor c = nullptr;
    // stepCluster sets the cursor that clusterAttribute then reads, so the order of the two calls
    // matters. A cluster the step does not know gives null: no maps are sent and the result stays
    // good.
    RkClusterAttribute* attr = _step->stepCluster(cluster_name, c) != nullptr ? _step->clusterAttribute(c) : nullptr;
    if (attr != nullptr) {
        // A missing map is left out without a placeholder and is no error; the number in front of
        // each buffer tells which map it is.
        if (Context* map = attr->clusterJobMap()) {
            dprintfx(D_MULTICLUSTER, "%s: Routing %s for scale across step %s.\n", fn,
                     "QV_VarJobStartOrderJobMap", _step->id().c_str());
            ok = ok && routeMapBuffer(s, QV_VarJobStartOrderJobMap, map);
        }
        if (ok) {
            if (Context* map = attr->clusterCredMap()) {
                dprintfx(D_MULTICLUSTER, "%s: Routing %s for scale across step %s.\n", fn,
                         "QV_VarJobStartOrderCredMap", _step->id().c_str());
                ok = routeMapBuffer(s, QV_VarJobStartOrderCredMap, map);
            }
        }
    }
    _step->unlock(fn, __LINE__);
    return ok;
}

void ScheddJobStartOrder::reportSuccess() {
    dprintfx(D_FULLDEBUG, "%s: Sending update_step_event to resource manager for %s\n",
             "virtual void ScheddJobStartOrder::reportSuccess()", stepId().c_str());
    RkDaemon* d = daemonObject();
    // Without a daemon or a step no event can be made, and the success is only logged.
    if (d == nullptr || _step == nullptr) return;
    UpdateStepRmEvent* ev = new UpdateStepRmEvent();
    ev->get_ref("virtual void ScheddJobStartOrder::reportSuccess()");
    ev->step(_step);
    d->queueSchedulerEvent(ev);
}

// The first entry of the error list decides the fate of the step; the later ones only get their
// machine status reset. With failures on A, B and C, the statuses of B and C go to idle and the
// step is rejected through A.
void ScheddJobStartOrder::reportFailure(QvMachine* from) {
    const char* fn = "virtual void ScheddJobStartOrder::reportFailure(QvMachine*)";
    const string id = stepId();
    dprintfx(D_ALWAYS,
             "%s: A hierarchical communication failure(H_FAILURE) is reported from %s when processing the "
             "JobStartOrder hierarchical transaction for step %s.\n",
             fn, from != nullptr ? from->name().c_str() : "\"Unknown machine\"", id.c_str());
    RkDaemon* d = daemonObject();
    if (d == nullptr) return;
    ScheddStep* ss = d->findStep(id, "HierarchicalJobStartFailed");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "%s: The schedd Step is not found for the step (%s).\n", fn, logText(id).c_str());
        return;
    }
    RkStep* step = ss->step();
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: The Step object is not found for the step (%s).\n", fn, id.c_str());
        // From findStep on, each way out has to release the step reference under the same tag.
        ss->rel_stepRef("HierarchicalJobStartFailed");
        return;
    }
    ss->Lock(fn);
    // Starts at 1 because entry 0 is dealt with after the loop.
    for (int i = 1; i < errorMachineCount(); ++i) {
        string name;
        getErrorMachine(i, name);
        QvMachine* m = QvMachine::find_machine(name.c_str());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "%s: The Machine object for machine(%s) is NOT found for step %s.\n", fn, name.c_str(),
                     id.c_str());
            continue;
        }
        if (Status* st = step->machineStatus(*m)) st->state(Status::STATE_IDLE);
        // Pairs with the reference find_machine gave. The skipped, unknown names have none to
        // release.
        m->rel_ref(fn);
    }
    ss->UnLock(fn);
    // An empty error list has no first machine to blame, so the step is left as it is.
    if (errorMachineCount() > 0) {
        string name;
        const int code = getErrorMachine(0, name);
        const char* err = hicErrorString(code);
        QvMachine* m = QvMachine::find_machine(name.c_str());
        if (m != nullptr) {
            dprintfx(D_ALWAYS, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", id.c_str(), err,
                     name.c_str());
            string message;
            dprintfToBuf(message, 0, "Hierarchical Job Start error (%s) for Job (%s) on (%s).\n", err, id.c_str(),
                         name.c_str());
            d->forceReject(ss, m, message);
            m->rel_ref(fn);
        } else {
            // forceReject is given a machine object. As there is none for this name, the step is
            // vacated on a separate thread instead.
            dprintfx(D_ALWAYS, "%s: The Machine object for machine(%s) is NOT found for step %s.\n", fn, name.c_str(),
                     id.c_str());
            dprintfx(D_ALWAYS, "The Step (%s) is being vacated due to error(%s) on node (%s).\n", id.c_str(), err,
                     name.c_str());
            Vector<string>* ids = new Vector<string>(0, 5);
            ids->insert(id);
            const int rc = d->startForceVacatesThread(ids);
            if (rc < 0) {
                dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, rc);
                // A thread that did start works with the list, so it is freed here only when the
                // start failed.
                delete ids;
            }
        }
    }
    ss->rel_stepRef("HierarchicalJobStartFailed");
}
