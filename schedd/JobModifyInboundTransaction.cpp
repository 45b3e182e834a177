/*
 * Applies a list of changes to a list of steps. do_command decodes a QvModifyParms from the
 * stream, takes the steps one by one under their lock and passes each item with its value to
 * apply, which edits the step directly or hands on to wallClock, resources or clusterOption. The
 * members hard, soft and scheduler carry flag bits from the items to wallClock, so an item that
 * sets a flag must come no later than the limit it governs. Once a step's items are done,
 * startPreserveStepThread is called for it while it is still locked.
 */
#include "schedd/JobModifyInboundTransaction.h"

#include <strings.h>

#include <climits>
#include <vector>

#include "api/common/QvModifyParms.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/parser/ConfigStanza.h"
#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/Node.h"
#include "job/ParseConsumableResourceNameCount.h"
#include "job/Task.h"
#include "schedd/ExtendWallClockLimitsOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {

// Clamps to the int range but keeps the 64-bit type: 3000000000 becomes 2147483647, where a plain
// cast would wrap to a negative number.
int64_t i64toi32(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v; }

bool dstg(RkStep* s) {
    return s->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_STAGE_IN_STEP | StepVars::STEPVARS_FLAG_STAGE_OUT_STEP);
}

// True for the master task of a parallel step. consumable creates no new request on such a task,
// though it updates one already there, and resources leaves the task's list alone.
bool sparedMaster(RkStep* s, Task* t) { return s->mode() == Step::PARALLEL && t->taskType() == Task::MASTER; }

// A missing element reads as 0, and v starts at 0 before the conversion. The two helpers below
// follow the same pattern, with 0 and the empty string.
int valueInt(Element* e) {
    int v = 0;
    if (e != nullptr) e->to_int(v);
    return v;
}
int64_t valueInt64(Element* e) {
    int64_t v = 0;
    if (e != nullptr) e->to_int64(v);
    return v;
}
String valueString(Element* e) {
    String v;
    if (e != nullptr) e->to_string(v);
    return v;
}

// Zeroes the step's shape when a size or a block name replaces it. Form 0 has four dimensions and
// its connections go back to mesh; other forms have five dimensions and only those are cleared.
void resetShape(RkStep* s) {
    if (s->shapeForm() == 0) {
        s->shape().setABCD(0, 0, 0, 0);
        s->shape().setConnABCD(WZ3_MESH, WZ3_MESH, WZ3_MESH, WZ3_MESH);
    } else {
        s->shape().setABCDE(0, 0, 0, 0, 0);
    }
}

// A consumable amount for every task (the master task of a parallel step
// gets none created).
void consumable(RkStep* step, const char* name, int64_t amount, const string& id) {
    UiLink<Node>* link = nullptr;
    // link is the cursor of the node walk: it starts null, getFirstNode sets it and getNextNode
    // moves it on, so both calls must share the same variable.
    for (Node* n = step->getFirstNode(link); n != nullptr; n = step->getNextNode(link)) {
        for (Task* t : n->tasks()) {
            // The search ignores case and stops at the first match, so "consumablecpus" is found
            // for "ConsumableCpus" and updated rather than added a second time. An index of -1
            // means the task has no such request.
            int at = -1;
            for (int i = 0; i < t->resourceReqCount() && at < 0; ++i)
                if (strcasecmp(t->resourceName(i).c_str(), name) == 0) at = i;
            if (at >= 0) {
                t->resourceAmount(at, amount);
                dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", name,
                         static_cast<long long>(amount), id.c_str());
            } else if (!sparedMaster(step, t)) {
                t->addResourceReq(String(name), amount);
                dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", name,
                         static_cast<long long>(amount), id.c_str());
            }
        }
    }
}

}  // namespace

JobModifyInboundTransaction::~JobModifyInboundTransaction() = default;

void JobModifyInboundTransaction::do_command() {
    static const char* const fn = "JobModifyInboundTransaction::do_command";
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    dprintfx(D_DAEMON, "MODIFY: Received Modify request from CM.\n");
    dprintfx(D_COMMAND, "@@@ JobModify\n");
    QvModifyParms* p = new QvModifyParms(CMD_FROM_USER);
    // This reference holds the parameters during the work. Both ways out, the failed receive and
    // the normal end, must release it.
    p->get_ref(fn);
    stream->decode();
    Element* e = p;
    status_ = stream->route(e);
    if (!status_) {
        dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
        p->rel_ref(fn);
        return;
    }
    // Cleared once per request and not once per step. The flag bits are stripped from the list
    // during the first step found, so later steps rely on the members still being set.
    hard = soft = scheduler = false;
    // Without an RkDaemon no step is touched, yet control still reaches the release of the
    // parameters below.
    for (int s = 0; d != nullptr && s < p->stepList.size(); ++s) {
        const string id = p->stepList[s];
        ScheddStep* ss = d->findStep(id, fn);
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.c_str());
            // An unknown step is skipped on its own; the remaining steps of the request are still
            // modified.
            continue;
        }
        // The lock covers the whole list of items, so other holders of the lock don't see a step
        // with half of its changes.
        ss->Lock(fn);
        for (int i = 0; i < p->typeList.size(); ++i) {
            int type = p->typeList[i];
            // The bits are tested before apply runs, so an entry may carry a flag and a limit
            // together. With FLAG_HARD_WALL_CLOCK and WALL_CLOCK_LIMIT in one entry, hard is
            // already true when wallClock reads it.
            if (type & QvModifyParms::FLAG_HARD_WALL_CLOCK) {
                hard = true;
                dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
            }
            if (type & QvModifyParms::FLAG_SOFT_WALL_CLOCK) {
                soft = true;
                dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
            }
            if (type & QvModifyParms::FLAG_GANG_OR_API) {
                scheduler = true;
                dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API scheduler.\n");
            }
            // The bits count once; the flags they set stay for the rest.
            type &= ~QvModifyParms::FlagBits;
            // The bare kind is written back because apply's switch compares whole values; with a
            // flag bit left in, no case would match. typeList and data share the index i.
            p->typeList[i] = type;
            apply(ss, type, p->data(i));
        }
        d->startPreserveStepThread(ss);
        ss->UnLock(fn);
        // Gives back the reference that came with findStep. It follows the unlock, as the step
        // must still exist to be unlocked.
        ss->rel_stepRef(fn);
    }
    p->rel_ref(fn);
}

// Runs with the step locked by do_command. The kind picks how the value is read (number or text),
// and a kind without a case is ignored.
void JobModifyInboundTransaction::apply(ScheddStep* ss, int kind, Element* value) {
    RkStep* step = ss->step();
    const string& id = ss->ssid();
    StepVars& vars = step->getStepVars();
    switch (kind) {
        case QvModifyParms::CONSUMABLE_CPUS: consumable(step, "ConsumableCpus", valueInt64(value), id); break;
        case QvModifyParms::CONSUMABLE_MEMORY: consumable(step, "ConsumableMemory", valueInt64(value), id); break;
        case QvModifyParms::WCLIMIT_ADD_MIN:
        case QvModifyParms::WALL_CLOCK_LIMIT: wallClock(ss, kind, valueInt64(value)); break;
        case QvModifyParms::JOB_CLASS: {
            const String cls = valueString(value);
            // The class of a data staging step is fixed: the request is logged and dropped, and
            // the step's other items still apply.
            if (dstg(step)) {
                dprintfx(D_DAEMON, "MODIFY: Cannot update JOB_CLASS from %s to %s for step %s.\n",
                         vars.jobClass.c_str(), cls.c_str(), id.c_str());
                break;
            }
            vars.jobClass = cls;
            // A class without a stanza leaves the step's class priority as it was. Where there is
            // a stanza, the current priority is passed as the fallback for a missing "priority"
            // entry.
            if (auto st = QvConfigReader::stanzaValues(STANZA_CLASS, cls.c_str()))
                step->classSysPrio(st->getInt("priority", step->classSysPrio()));
            dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", cls.c_str(), id.c_str());
            break;
        }
        case QvModifyParms::ACCOUNT_NO:
            vars.account = valueString(value);
            dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", vars.account.c_str(), id.c_str());
            break;
        case QvModifyParms::STEP_PREEMPTABLE: {
            const int v = valueInt(value);
            if (dstg(step)) {
                dprintfx(D_DAEMON, "MODIFY: Cannot update PREEMPTABLE to %d for data staging step %s.\n", v,
                         id.c_str());
            } else if (step->scaleAcross()) {
                dprintfx(D_DAEMON, "MODIFY: Cannot update PREEMPTABLE to %d for scale across step %s.\n", v,
                         id.c_str());
            } else {
                // Any nonzero value is stored as 1, while the log shows the number received.
                step->preemptable(v != 0 ? 1 : 0);
                dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", v, id.c_str());
            }
            break;
        }
        case QvModifyParms::SYSPRIO: {
            const int v = valueInt(value);
            // The previous priority moves only on a real change. With 10 in force, a request for
            // 50 stores 10 as previous; a second request for 50 leaves that 10 in place instead of
            // overwriting it with 50.
            if (v != step->queueSysPrio()) {
                step->prevQueueSysPrio(step->queueSysPrio());
                step->queueSysPrio(v);
            }
            // Set even when the number is unchanged, so asking for the present priority still
            // marks it as fixed.
            step->setFlag(Step::FLAG_SYSPRIO_FIXED);
            break;
        }
        case QvModifyParms::WZ_SIZE:
            // Size, shape and block name are alternative ways to ask for a partition. This case
            // and the two after it each set one and clear the other two, so that no stale request
            // is left beside the new one.
            step->blockSize(valueInt(value));
            resetShape(step);
            step->blockName(string());
            break;
        case QvModifyParms::WZ_SHAPE: {
            int dims[5] = {0, 0, 0, 0, 0}, conn[5] = {WZ3_MESH, WZ3_MESH, WZ3_MESH, WZ3_MESH, WZ3_MESH};
            parseDimension(valueString(value).c_str(), dims, conn);
            step->shape() = Shape5D(dims[0], dims[1], dims[2], dims[3]);
            step->blockSize(0);
            step->blockName(string());
            break;
        }
        case QvModifyParms::WZ_BLOCK:
            step->blockName(valueString(value));
            step->blockSize(0);
            resetShape(step);
            break;
        case QvModifyParms::WZ_ROTATE:
            // Setting adds one bit; clearing masks out that bit alone, so the other step flags
            // survive.
            if (valueInt(value) != 0) vars.setFlag(StepVars::STEPVARS_FLAG_WZ_ROTATE);
            else vars.flags(vars.flags() & ~StepVars::STEPVARS_FLAG_WZ_ROTATE);
            break;
        case QvModifyParms::RESOURCES:
        case QvModifyParms::NODE_RESOURCES: resources(ss, kind, valueString(value).c_str()); break;
        case QvModifyParms::CLUSTER_OPTION: clusterOption(ss, valueString(value).c_str()); break;
        case QvModifyParms::STARTDATE: {
            const int v = valueInt(value);
            step->startDate(static_cast<time_t>(v));
            dprintfx(D_FULLDEBUG, "MODIFY: Updated STARTDATE to %d for step %s.\n", v, id.c_str());
            break;
        }
        case QvModifyParms::JOB_TRACE: {
            const int v = valueInt(value);
            step->trace(v);
            dprintfx(D_FULLDEBUG, "MODIFY: Updated TRACE to %d for step %s.\n", v, id.c_str());
            break;
        }
        default: break;
    }
}

// Changes the limits chosen by hard and soft, then queues a message for the primary machine if
// scheduler is set. With neither hard nor soft set, both limits stay as they are.
void JobModifyInboundTransaction::wallClock(ScheddStep* ss, int kind, int64_t value) {
    RkStep* step = ss->step();
    StepVars& vars = step->getStepVars();
    const bool add = kind == QvModifyParms::WCLIMIT_ADD_MIN;
    // WCLIMIT_ADD_MIN comes in minutes and is relative, WALL_CLOCK_LIMIT comes in seconds and is
    // absolute. On a limit of 3600, adding 10 gives sec = 600 and a new limit of 4200, while an
    // absolute 600 gives 600.
    const int64_t sec = add ? value * 60 : value;
    auto change = [&](int64_t& v, const char* label) {
        const int64_t old = v;
        v = i64toi32(add ? v + sec : sec);
        dprintfx(D_FULLDEBUG, "%s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", label,
                 static_cast<long long>(old), static_cast<long long>(v));
    };
    if (hard) {
        // The limit in force and the reported one are changed by the same rule but from their own
        // old values, so a difference between them survives an addition.
        change(vars.wallClockLimit.hard, "Current Hard");
        change(vars.reportedWallClockLimit.hard, "Original Hard");
    }
    if (soft) {
        change(vars.wallClockLimit.soft, "Current Soft");
        change(vars.reportedWallClockLimit.soft, "Original Soft");
    }
    if (!scheduler) return;
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    QvMachine* m = ss->getPrimaryMachine();
    // The stored limits have already been changed here; without a primary machine only the message
    // is left out.
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", ss->ssid().c_str());
        return;
    }
    dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API: send wall clock limit change request to Startd on %s.\n",
             m->name().c_str());
    if (d != nullptr)
        d->queueStartd(new ExtendWallClockLimitsOutboundTransaction(ss, sec, hard ? 1 : 0, soft ? 1 : 0, m->name()), m);
    // Released last, because the message and the queue call above still use the machine.
    m->rel_ref("JobModifyInboundTransaction::wallClock");
}

void JobModifyInboundTransaction::resources(ScheddStep* ss, int kind, const char* text) {
    RkStep* step = ss->step();
    std::vector<ConsumableResourceEntry> entries;
    int error = 0;
    ParseConsumableResourceNameCount(text, 1, entries, error);
    // Text that can't be parsed leaves the present requests untouched. Empty text goes on even if
    // the parser reports an error, so that it can clear them.
    if (error != 0 && *text != '\0') return;
    std::vector<ConsumableResourceEntry> keep;
    // Entries the parser marked as duplicate or empty are dropped here, once, before the list is
    // applied to the nodes or tasks.
    for (const auto& e : entries)
        if (e.duplicate != 1 && e.empty != 1) keep.push_back(e);
    UiLink<Node>* link = nullptr;
    for (Node* n = step->getFirstNode(link); n != nullptr; n = step->getNextNode(link)) {
        // NODE_RESOURCES replaces the requests of the node itself and skips its tasks; RESOURCES
        // goes through the tasks instead.
        if (kind == QvModifyParms::NODE_RESOURCES) {
            n->clearResourceReqs();
            for (const auto& e : keep) n->addResourceReq(e.name, e.amount);
            continue;
        }
        for (Task* t : n->tasks()) {
            if (sparedMaster(step, t)) continue;
            // Clearing first makes this a replacement and not a merge: a task with A and B that
            // receives only B=2 ends with B=2 alone.
            t->clearResourceReqs();
            for (const auto& e : keep) t->addResourceReq(e.name, e.amount);
        }
    }
}

void JobModifyInboundTransaction::clusterOption(ScheddStep* ss, const char* text) {
    RkStep* step = ss->step();
    StepVars& vars = step->getStepVars();
    // Sets or clears the scale-across flag with the text.
    vars.clusterOption(string(text));
    dprintfx(D_FULLDEBUG, "MODIFY: Updated CLUSTER_OPTION to %s for step %s.\n", text, ss->ssid().c_str());
    Job* job = step->job();
    QvCluster* cl = QvConfig::this_cluster;
    // The cluster info is built only for a job that has none, whose step is now scale-across, on a
    // cluster that is the scale-across main. The test of job->clusterInfo() keeps a later change
    // from replacing the existing record.
    if (job == nullptr || job->clusterInfo() != nullptr || !step->scaleAcross() || cl == nullptr ||
        !cl->isScaleAcrossMain())
        return;
    dprintfx(D_FULLDEBUG,
             "MODIFY: Create a clusterInfo object for job %s since it is changed to be a scale_across job on the main "
             "cluster.\n",
             job->id().c_str());
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    ClusterInfo* info = new ClusterInfo();
    if (job->credential() != nullptr) info->submittingUser = job->credential()->userName();
    const string here = d != nullptr ? d->localMClusterName() : string();
    // The job counts as both submitted and sent by the local cluster. The name is empty when the
    // process is no RkDaemon.
    info->submittingCluster = here;
    info->sendingCluster = here;
    info->appendScheddHistory(job->scheddHost());
    info->jobidSchedd = job->scheddHost();
    // Attached last, so the job receives the record with its fields already filled in.
    job->clusterInfo(info);
}
