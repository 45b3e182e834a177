/*
 * Keeps the picture of machines, schedds, jobs and steps, and decides which idle steps get which
 * machines. addJob and replaceJobs fill it from the schedds; pass picks idle steps in arrival
 * order, reserves slots and returns orders with prepared step copies; orderAnswered and notice
 * then move a step on or give its slots back. A step's machines list is its claim on those slots,
 * and freeSlot is where the used counts come down again. Methods called from outside take lock_
 * themselves, while the private helpers that touch the maps expect it to be held.
 */
#include "CmTable.h"

#include <algorithm>
#include <cstdlib>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/SerialAssignment.h"
#include "job/Step.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "sdo/stream/QvStream.h"

namespace {

// The route word of the start order: central manager to schedd, command 3.
constexpr RouteFlag_t StartOrderRoute = 0x32000003;

// A fresh copy of the step through its own wire form, so that every dispatch
// starts from the step as the schedd sent it.
Step* copyOf(Step* step) {
    // The writer's scope ends before a second stream reads the same bytes. The buffer is freed
    // here on each path, and the copy handed back carries one "CmTable copy" reference that the
    // caller must release.
    datum d{nullptr, 0};
    Step* out = nullptr;
    {
        QvStream w(&d, XDR_ENCODE);
        w.routeFlag(StartOrderRoute);
        Element* e = step;
        if (!w.route(e) || !w.endofrecord(TRUE)) {
            std::free(d.dptr);
            return nullptr;
        }
    }
    {
        QvStream r(&d, XDR_DECODE);
        r.routeFlag(StartOrderRoute);
        Element* got = nullptr;
        if (Element::route_decode(r, got)) {
            out = dynamic_cast<Step*>(got);
            if (out == nullptr) Element::discard(got);
        }
    }
    std::free(d.dptr);
    if (out) out->get_ref("CmTable copy");
    return out;
}

}  // namespace

// No lock is taken, so no other thread may still be using the table. Step copies already handed
// out in orders are not covered here; their holder releases them.
CmTable::~CmTable() {
    for (auto& s : steps_)
        if (s.second.step) s.second.step->rel_ref("CmTable");
    for (auto& j : jobs_) j.second->rel_ref("CmTable");
}

void CmTable::addMachine(const MachineEntry& m) {
    std::lock_guard<std::mutex> g(lock_);
    // The name is listed only once, because pass offers machines in this order. Adding a known
    // machine again replaces its whole entry but keeps its place.
    if (machines_.find(m.name) == machines_.end()) machine_order_.push_back(m.name);
    machines_[m.name] = m;
}

void CmTable::updateMachine(const std::string& name, int version, bool available, int slots) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = machines_.find(name);
    if (it == machines_.end()) {
        MachineEntry m;
        m.name = name;
        machine_order_.push_back(name);
        it = machines_.emplace(name, m).first;
    }
    it->second.version = version;
    it->second.available = available;
    // A count of zero or less leaves the slots alone, so a machine first seen this way keeps the
    // default of 1.
    if (slots > 0) it->second.slots = slots;
}

void CmTable::scheddUp(const std::string& host, bool up) {
    std::lock_guard<std::mutex> g(lock_);
    schedds_[host] = up;
}

bool CmTable::isScheddUp(const std::string& host) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = schedds_.find(host);
    // A schedd not heard of yet counts as up, the same rule that pass, notice and hold follow.
    return it == schedds_.end() || it->second;
}

void CmTable::freeSlot(StepEntry& s) {
    for (const std::string& name : s.machines) {
        auto m = machines_.find(name);
        // A running step may name a machine the table does not know, which has no count to lower.
        // Since the list is emptied afterwards, a second call for the same step frees nothing.
        if (m != machines_.end() && m->second.used > 0) --m->second.used;
    }
    s.machines.clear();
}

// The entry is erased, so the caller must not use the iterator, or a reference to its entry,
// afterwards.
void CmTable::dropStep(std::map<std::string, StepEntry>::iterator it) {
    freeSlot(it->second);
    if (it->second.step) it->second.step->rel_ref("CmTable");
    steps_.erase(it);
}

// The job's known steps are moved to kept and then matched by id against the arriving ones. A
// match carries its state and machines over, and what is left in kept at the end gives up its
// slots. The used counts stay as they are during the move, because the machines list travels with
// the entry.
int CmTable::addJob(Job* job, const std::string& schedd) {
    std::lock_guard<std::mutex> g(lock_);
    const std::string jobId = job->id().data();
    // The job's earlier steps go; a step that holds a machine keeps it.
    // Only the job's own steps are looked at, so an arrival does not cost a
    // walk over every step known.
    std::map<std::string, StepEntry> kept;
    std::vector<std::string>& ids = job_steps_[jobId];
    for (const std::string& id : ids) {
        auto it = steps_.find(id);
        // dropStep does not touch job_steps_, so an id listed here may already be gone from
        // steps_.
        if (it == steps_.end() || it->second.jobId != jobId) continue;
        kept.emplace(it->first, it->second);
        steps_.erase(it);
    }
    ids.clear();
    // The new reference is taken before the old one goes, so adding the same Job object again
    // cannot bring its count to zero in between.
    job->get_ref("CmTable");
    auto old = jobs_.find(jobId);
    if (old != jobs_.end()) old->second->rel_ref("CmTable");
    jobs_[jobId] = job;
    job_schedd_[jobId] = schedd;

    const bool ours = job->schedulerId().empty() || job->schedulerId() == OwnSchedulerId;
    int n = 0;
    JobStep::cursor_t link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link), ++n) {
        StepEntry e;
        e.id = s->id().data();
        e.jobId = jobId;
        e.schedd = schedd;
        e.step = s;
        s->get_ref("CmTable");
        e.queued = job->queued();
        e.number = n;
        e.held = (static_cast<unsigned>(s->flags()) & HoldMask) != 0;
        e.machinesWanted = s->mode() == Step::PARALLEL ? parallelMachines(s) : 0;
        // Steps of another scheduler, and parallel steps whose shape gives no machine count, are
        // still stored so that notices find them, but pass does not place them.
        e.schedulable = ours && (s->mode() == Step::SERIAL || e.machinesWanted > 0);
        auto k = kept.find(e.id);
        // For a known step the table's state, machines and dispatch time win over those in the
        // arriving one. skipJournaled is not carried over, so a step that still cannot be placed
        // is reported again after its job was resent.
        if (k != kept.end()) {
            e.state = k->second.state;
            e.machines = k->second.machines;
            e.dispatched = k->second.dispatched;
            e.backoffUntil = k->second.backoffUntil;
            if (k->second.holdRequested) e.held = e.holdRequested = true;
            if (k->second.step) k->second.step->rel_ref("CmTable");
            kept.erase(k);
        } else if (s->state() != Step::STATE_IDLE) {
            // A step the schedd already runs keeps its machines busy.
            e.state = s->state() == Step::STATE_PENDING ? Pending : Running;
            e.dispatched = s->dispatched();
            UiLink<QvMachine>* ml = nullptr;
            for (QvMachine* m = s->getFirstMachine(ml); m; m = s->getNextMachine(ml)) {
                e.machines.push_back(m->name().data());
                auto me = machines_.find(e.machines.back());
                if (me != machines_.end()) ++me->second.used;
            }
        }
        if (steps_.emplace(e.id, e).second) {
            ids.push_back(e.id);
        } else {
            // An id another job's step already has: that one stays.
            s->rel_ref("CmTable");
        }
    }
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        StepEntry& e = it->second;
        freeSlot(e);
        if (e.step) e.step->rel_ref("CmTable");
    }
    return n;
}

// Jobs of this schedd that the list lacks are dropped, and the listed ones go through addJob. With
// A and B known and B and C listed, A goes, B's placed steps keep their machines and C is new.
void CmTable::replaceJobs(const std::string& schedd, const std::vector<Job*>& jobs) {
    std::set<std::string> listed;
    for (Job* j : jobs) listed.insert(j->id().data());
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = steps_.begin(); it != steps_.end();) {
            // Taken first, because dropStep invalidates the current iterator.
            auto next = std::next(it);
            if (it->second.schedd == schedd && !listed.count(it->second.jobId)) dropStep(it);
            it = next;
        }
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (!listed.count(it->first) && job_schedd_[it->first] == schedd) {
                it->second->rel_ref("CmTable");
                job_schedd_.erase(it->first);
                job_steps_.erase(it->first);
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // This runs after the block above has let go of lock_: addJob takes it itself, and a
    // std::mutex must not be locked twice by one thread.
    for (Job* j : jobs) addJob(j, schedd);
}

// Instances must divide evenly over the machines: 8 instances at an initiatorCount of 4 give 2
// machines, while 6 at 4 give 0, which makes addJob mark the step as not schedulable.
int CmTable::parallelMachines(Step* step) {
    if (step->nodes().size() != 1) return 0;
    UiLink<Node>* link = nullptr;
    Node* node = step->getFirstNode(link);
    Task* task = node ? node->getAnyNonMasterTask() : nullptr;
    const int perMachine = node ? node->initiatorCount() : 0;
    if (task == nullptr || perMachine < 1) return 0;
    const int instances = static_cast<int>(task->instances().size());
    if (instances < perMachine || instances % perMachine != 0) return 0;
    return instances / perMachine;
}

int CmTable::assignParallel(Step& step, const std::vector<QvMachine*>& machines) {
    // Refusals come before anything is changed. With a non-empty machine list, equal counts also
    // prove that there is one node with a non-master task, which is why neither pointer is tested
    // below.
    if (step.machineCount() != 0 || parallelMachines(&step) != static_cast<int>(machines.size())) return 0;
    UiLink<Node>* link = nullptr;
    Node* node = step.getFirstNode(link);
    if (node->machineCount() != 0) return 0;
    const int perMachine = node->initiatorCount();
    Task* task = node->getAnyNonMasterTask();
    const std::vector<TaskInstance*>& instances = task->instances();
    for (size_t i = 0; i < machines.size(); ++i) {
        QvMachine& m = *machines[i];
        UiLink<QvMachine>* sl = nullptr;
        step.machineStatus().insert_last(m, sl);
        UiLink<QvMachine>* nl = nullptr;
        if (NodeMachineUsage* u = node->addMachine(m, nl)) u->count(perMachine);
        // Instances go out in blocks: with 2 machines and perMachine 2, instances 0 and 1 get the
        // first machine's name, 2 and 3 the second's. The count check at the top keeps the index
        // in range.
        for (int k = 0; k < perMachine; ++k) instances[i * perMachine + k]->machineName(m.name());
    }
    node->minInstances(static_cast<int>(machines.size()));
    node->maxInstances(static_cast<int>(machines.size()));
    int total = 0;
    // A master task counts as one whatever its instance list holds, so a master beside a task of 4
    // instances gives 5.
    for (Task* t : node->tasks()) total += t->taskType() == Task::MASTER ? 1 : static_cast<int>(t->instances().size());
    step.totalTaskInstances(total);
    return 1;
}

// Only the copy is changed, so a later dispatch can start again from the stored step. machines
// must not be empty, since the serial case takes the first record. Null means that the copy, a
// machine record or the assignment failed, and then no reference is left over.
Step* CmTable::dispatchCopy(Step* step, const std::vector<MachineEntry*>& machines, time_t dispatched,
                            bool enforceWallClock) {
    Step* copy = copyOf(step);
    if (copy == nullptr) return nullptr;
    std::vector<QvMachine*> records;
    int oldest = 0;
    for (const MachineEntry* e : machines) {
        QvMachine* m = QvMachine::get_machine(e->name.c_str());
        if (m == nullptr) {
            copy->rel_ref("CmTable copy");
            return nullptr;
        }
        m->setVersion(e->version);
        // The first entry sets the start value and a lower one replaces it: 238 and 230 give 230.
        if (records.empty() || e->version < oldest) oldest = e->version;
        records.push_back(m);
    }
    // A copy of a step the schedd still holds as dispatched carries its old
    // dispatch data: that is not a step to place.
    const int assigned = copy->mode() == Step::PARALLEL ? assignParallel(*copy, records)
                                                         : SerialAssignment::assign(*copy, *records.front());
    if (!assigned) {
        copy->rel_ref("CmTable copy");
        return nullptr;
    }
    copy->dispatched(dispatched);
    // Spares the schedd the version query to the resource manager.
    copy->oldestQVVersion(oldest);
    if (enforceWallClock) copy->startdEnforceWallClock(1);
    return copy;
}

// A placed step becomes Ordered and takes its slots here, before its order is sent, so a second
// pass cannot hand out the same step or slot while the schedd's answer is awaited.
std::vector<CmTable::Order> CmTable::pass(time_t now, bool enforceWallClock) {
    std::lock_guard<std::mutex> g(lock_);
    // Every slot taken or backing off: nothing can be placed, so the steps
    // are not even looked at.
    bool any_free = false;
    for (const auto& m : machines_)
        if (m.second.available && m.second.used < m.second.slots && m.second.backoffUntil <= now) any_free = true;
    if (!any_free) return {};
    std::vector<StepEntry*> idle;
    for (auto& s : steps_) {
        StepEntry& e = s.second;
        if (e.state != Idle || e.held || e.backoffUntil > now) continue;
        auto sd = schedds_.find(e.schedd);
        if (sd != schedds_.end() && !sd->second) continue;
        if (!e.schedulable) {
            // The flag keeps later passes from listing the step again after skippedSteps has
            // emptied the list.
            if (!e.skipJournaled) {
                e.skipJournaled = true;
                skipped_.push_back(e.id);
            }
            continue;
        }
        idle.push_back(&e);
    }
    // Ties on the queue time fall to the job id and then to the step's place in its job, so steps
    // of one job keep their order and repeated passes agree.
    std::sort(idle.begin(), idle.end(), [](const StepEntry* a, const StepEntry* b) {
        if (a->queued != b->queued) return a->queued < b->queued;
        if (a->jobId != b->jobId) return a->jobId < b->jobId;
        return a->number < b->number;
    });
    std::vector<Order> orders;
    // Every machine that could ever take a step, for a parallel step that
    // asks for more than the cluster has.
    int usable = 0;
    for (const std::string& name : machine_order_)
        if (machines_[name].available) ++usable;
    for (StepEntry* e : idle) {
        const size_t wanted = e->machinesWanted > 0 ? static_cast<size_t>(e->machinesWanted) : 1;
        if (e->machinesWanted > usable) {
            // It can never be placed as things are: it stays idle, and the
            // steps behind it are not held up.
            if (!e->skipJournaled) {
                e->skipJournaled = true;
                skipped_.push_back(e->id);
            }
            continue;
        }
        // Collected anew for each step, since the one before may have filled some slots. A machine
        // appears at most once, so a parallel step gets different machines even where one has
        // several free slots.
        std::vector<MachineEntry*> free;
        for (const std::string& name : machine_order_) {
            MachineEntry& m = machines_[name];
            if (m.available && m.used < m.slots && m.backoffUntil <= now) free.push_back(&m);
            if (free.size() == wanted) break;
        }
        // First come, first served: a step that cannot have all its
        // machines now waits, and so do the ones after it.
        if (free.size() < wanted) break;
        // orderAnswered and notice tell dispatches apart by this time, so it must be later than
        // the step's last one. If both now and the last dispatch are 500, this one gets 501.
        const time_t when = now > e->dispatched ? now : e->dispatched + 1;
        Step* copy = dispatchCopy(e->step, free, when, enforceWallClock);
        // Nothing is reserved yet, so a failed copy leaves the step idle and the machines free for
        // the steps after it.
        if (copy == nullptr) {
            if (!e->skipJournaled) {
                e->skipJournaled = true;
                skipped_.push_back(e->id);
            }
            continue;
        }
        std::string names;
        for (MachineEntry* m : free) {
            auto ps = power_.find(m->name);
            if (ps != power_.end() && (ps->second == PowerAutoS3 || ps->second == PowerManualS3))
                copy->suspendedMachines().insert(string(m->name.c_str()));
            ++m->used;
            e->machines.push_back(m->name);
            if (!names.empty()) names += ',';
            names += m->name;
        }
        e->dispatched = when;
        e->state = Ordered;
        orders.push_back(Order{e->id, e->schedd, names, when, copy});
    }
    return orders;
}

void CmTable::powerState(const std::string& name, int code) {
    std::lock_guard<std::mutex> g(lock_);
    power_[name] = code;
}

void CmTable::orderAnswered(const std::string& stepId, time_t dispatched, int answer, int backoff, time_t now) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(stepId);
    // Only the dispatch still waiting may be answered. When a notice has moved the step on, or a
    // newer order is out, a late answer must not free slots that are in use.
    if (it == steps_.end() || it->second.dispatched != dispatched || it->second.state != Ordered) return;
    StepEntry& e = it->second;
    if (answer == 1) {
        e.state = Pending;
        return;
    }
    // -1: what the schedd sends next decides; -4 and a lost delivery: idle again.
    freeSlot(e);
    e.state = Idle;
    // With now at 1000 and a backoff of 60, pass leaves the step alone until 1060. Without this
    // the next pass may take it again.
    if (answer == -4) e.backoffUntil = now + backoff;
}

// Notices about unknown steps, from a schedd that does not own the step, from one marked down or
// about an older dispatch return false and change nothing. An empty from skips the owner test.
bool CmTable::notice(int command, const std::string& stepId, time_t dispatched, const std::string& from,
                     const std::string& machine, int holdAndVacate, int backoff, time_t now) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(stepId);
    if (it == steps_.end()) return false;
    StepEntry& e = it->second;
    if (!from.empty() && e.schedd != from) return false;
    auto sd = schedds_.find(e.schedd);
    if (sd != schedds_.end() && !sd->second) return false;
    // These remove the step whichever dispatch they speak of, so the time is not compared.
    const bool always = command == JobCompletedCmd || command == JobRemovedCmd || command == -1;
    // No dispatch time is the current one: a vacate clears it before the
    // schedd tells.
    if (!always && dispatched != 0 && e.dispatched != dispatched) return false;
    switch (command) {
    case JobStartingCmd: e.state = Pending; return true;
    case JobStartedCmd:
    case JobResumedCmd: e.state = Running; return true;
    case JobPreemptedCmd: e.state = Preempted; return true;
    case JobCompletedCmd:
    case JobRemovedCmd:
    case -1: dropStep(it); return true;
    case JobRejectedCmd: {
        // Without a machine name the step itself backs off; with one only that machine does, and
        // the step may go elsewhere in the next pass.
        if (machine.empty()) {
            e.backoffUntil = now + backoff;
        } else {
            auto m = machines_.find(machine);
            if (m != machines_.end()) m->second.backoffUntil = now + backoff;
        }
        freeSlot(e);
        e.state = Idle;
        return true;
    }
    case JobVacatedCmd:
        freeSlot(e);
        e.state = Idle;
        // holdRequested stays as it was, so when the schedd sends the job again the step's own
        // flags decide whether this hold lasts.
        if (holdAndVacate) e.held = true;
        return true;
    default: return false;
    }
}

// A step matches by its own id or its job's, and only for the schedd that asks. State and machines
// are left alone: a hold keeps an idle step from being placed but does not stop a running one.
int CmTable::hold(const std::string& from, const std::vector<std::string>& steps,
                  const std::vector<std::string>& jobs, bool release) {
    std::lock_guard<std::mutex> g(lock_);
    auto sd = schedds_.find(from);
    if (sd != schedds_.end() && !sd->second) return 0;
    std::set<std::string> stepSet(steps.begin(), steps.end());
    std::set<std::string> jobSet(jobs.begin(), jobs.end());
    int changed = 0;
    for (auto& s : steps_) {
        StepEntry& e = s.second;
        if (e.schedd != from || (!stepSet.count(e.id) && !jobSet.count(e.jobId))) continue;
        // Recorded even when held already agrees, so that the request outlives a resend of the
        // job. Such a step is not counted: two listed steps, one of them held before, give 1.
        e.holdRequested = !release;
        if (e.held == !release) continue;
        e.held = !release;
        ++changed;
    }
    return changed;
}

std::string CmTable::scheddOf(const std::string& stepId) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(stepId);
    return it == steps_.end() ? std::string() : it->second.schedd;
}

std::string CmTable::machineOf(const std::string& stepId) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = steps_.find(stepId);
    // A parallel step answers with the first of its machines, and a step holding none looks the
    // same as an unknown one.
    return it == steps_.end() || it->second.machines.empty() ? std::string() : it->second.machines.front();
}

int CmTable::machinePort(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = machines_.find(name);
    // A machine first learned through updateMachine is known but has port 0, which differs from
    // the -1 for an unknown name.
    return it == machines_.end() ? -1 : it->second.port;
}

std::vector<std::string> CmTable::skippedSteps() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    // Swapping empties the member under the lock, so a skipped step is handed out once.
    out.swap(skipped_);
    return out;
}
