/*
 * Serves requests about schedulers that register for job and machine events. A registration change
 * is checked, stored under the registration lock and acknowledged, and then passed on to the
 * connected schedds; a new scheduler is also queued the list of machines. Received events are
 * acknowledged first and then applied to the daemon's jobs and steps. Other handlers list the
 * known hosts, turn off the event queue of a scheduler and pass job eligibility requests to the
 * daemon. They share the daemon's registration manager, whose lock guards storing, removing and
 * disabling, and the machine table, which is walked under its own read lock.
 */
#include "resmgr/RegistrationTransactions.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "api/common/CmdAuthentication.h"
#include "base_class/DBCondition.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TxObject.h"
#include "api/common/RmRegistrationParms.h"
#include "config/MachineTable.h"
#include "config/QvMachineGroup.h"
#include "fwork/Machine.h"
#include "fwork/StreamSecurity.h"
#include "fwork/UserCommand.h"
#include "job/AddJobRmEvent.h"
#include "job/AllJobsRmEvent.h"
#include "job/AllMachinesRmEvent.h"
#include "job/DeleteJobRmEvent.h"
#include "job/Job.h"
#include "job/JobIdChangeRmEvent.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/UpdateStepRmEvent.h"
#include "job/ResourceManagerUpRmEvent.h"
#include "config/MachineLock.h"
#include "resmgr/MachineRecords.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrStep.h"
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"
#include "resmgr/SendStartdInfoOutboundTransaction.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// The list is asked for on every call and compared by exact name. With no source installed nobody
// counts as an administrator, so registrations are refused and events are taken from daemons
// alone.
bool isAdministrator(const string& user) {
    if (UserCommand::administratorsSource == nullptr) return false;
    const std::vector<string> admins = UserCommand::administratorsSource();
    return std::find(admins.begin(), admins.end(), user) != admins.end();
}

// The user exists on this host under that very id.
bool validOnThisHost(const string& name, uid_t uid) {
    if (name.empty()) return false;
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwnam_r puts the strings of the entry into this buffer. An entry that does not fit makes
    // the call fail, and the user then counts as not valid.
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    // A name known here under another id does not pass: if the request says 502 and this host has
    // 501 for the name, the caller answers NotValidOnHost.
    return found->pw_uid == uid;
}

// A report that changes a registration: only daemons and the users allowed
// to register may send it.
bool mayChangeRegistrations(QvStream& s, const char* fn, const char* from) {
    // A stream without a peer identity is refused. A daemon passes by its kind alone, while a user
    // must also be in the administrator list.
    const PeerIdentity* who = StreamSecurity::peerOf(s);
    if (who != nullptr && (who->isDaemon() || (who->isUser() && isAdministrator(string(who->userName.c_str())))))
        return true;
    dprintfx(D_ALWAYS, "%s: request from %s refused: the sender is neither a daemon nor a Quarvel administrator.\n",
             fn, from);
    return false;
}

// Every current schedd that is connected learns of the change (210).
void tellSchedds(SchedulerRegistration* r, int action) {
    static const char* const fn = "void RmRegistrationInboundTransaction::do_command()";
    std::vector<QvMachine*> machines = machineRecords();
    READ_LOCK(MachineTable::MachineSync(), "MachineSync");
    for (QvMachine* q : machines) {
        auto* m = dynamic_cast<ResMgrMachine*>(q);
        if (m == nullptr) continue;
        // The two flags are read together under the machine's shared lock, which is dropped before
        // anything is queued. A machine may therefore disconnect between the test and queueSchedd.
        lockMachineShared(m, fn);
        const bool tell = m->isCurrent() && m->isSet(ResMgrMachine::CONNECTED);
        unlockMachine(m, fn);
        if (!tell) continue;
        // Each schedd gets a transaction object of its own, all built from the same registration
        // and action; do_command passes 1 for a registration and 2 for a removal.
        auto* t = new SchedulerRegistrationOutboundTransaction();
        t->addSchedulerRegistration(r);
        t->_scheduler_registration_action = action;
        m->queueSchedd(t);
    }
    RELEASE_LOCK(MachineTable::MachineSync(), "MachineSync");
    // The machines are given back only after the loop is done with their pointers and the table
    // lock is released.
    releaseAll(machines);
}

// The machines of the machine table, to the scheduler that just registered.
void sendAllMachines(rmdSchedulerRegistrationManager& regs, const string& id) {
    dprintfx(D_FULLDEBUG, "%s Send QVR_ALL_MACHINES_EVENT.\n",
             "virtual void RmRegistrationInboundTransaction::do_command()");
    auto* e = new AllMachinesRmEvent();
    e->schedulerId(id);
    std::vector<QvMachine*> machines = machineRecords();
    READ_LOCK(MachineTable::MachineSync(), "MachineSync");
    for (QvMachine* m : machines) e->addMachine(m);
    RELEASE_LOCK(MachineTable::MachineSync(), "MachineSync");
    releaseAll(machines);
    // The caller has already released the registration lock when this runs, and the machine table
    // lock is released just above, so neither is held here during the queueing.
    regs.queueLocked(e);
}

// The hosts that took their configuration from a master, as the
// configuration database lists them (none when it cannot be read).
void registeredHostsFromDB(Vector<string>& out) {
    DBConnectionPool* pool = DBConnectionPool::Instance();
    if (pool == nullptr) return;
    TxObject tx(pool);
    if (tx.getConnection() == nullptr) return;
    TQVR_RegisteredHost row;
    if (tx.query(row, DBCondition().orderBy("host_name", false)) != 0) {
        dprintfx(D_ALWAYS, "QueryRegisteredHosts: the registered hosts cannot be read: %s\n", tx.lastError().c_str());
        return;
    }
    for (;;) {
        TQVR_RegisteredHost r;
        // A nonzero result ends the loop, and the hosts read up to then are kept.
        if (tx.fetch(r) != 0) break;
        out.insert(r.host_name);
    }
}

}  // namespace

// Reads the parameters, then the registration, and works out a single ack for every outcome. The
// ack starts as NotReceived, so unreadable parameters, a failed checkCmdParms and unreadable
// registration data all answer the same.
void RmRegistrationInboundTransaction::do_command() {
    static const char* const fn = "virtual void RmRegistrationInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "Got register for events command\n");
    dprintfx(D_COMMAND, "@@@ RmRegistrationCmd\n");
    auto* reg = new SchedulerRegistration();
    // This reference keeps the registration usable to the end of the method: after the store it is
    // still needed for the machine list, the log and tellSchedds.
    reg->get_ref(fn);
    RmRegistrationParms* parms = nullptr;
    int ack = NotReceived;
    bool stored = false;

    stream->decode();
    Element* e = nullptr;
    // An element of another type decodes well but fails the cast; parms then stays null and the
    // element is discarded below.
    if (Element::route_decode(*stream, e) && e != nullptr) parms = dynamic_cast<RmRegistrationParms*>(e);
    if (parms == nullptr) {
        if (e != nullptr) Element::discard(e);
        dprintfx(D_ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
    } else if (checkCmdParms(*stream, parms) != 0) {
        // The sender may not speak for the user the parameters name (logged).
    } else if (!reg->routeFastPath(*stream)) {
        dprintfx(D_ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
    } else {
        // The user is the one the transport vouched for: checkCmdParms lets a
        // user name only itself and a daemon only with a valid seal.
        CmdUser = parms->getName();
        const int uid = static_cast<int>(parms->getUid());
        // The host check comes before the administrator check, so a listed name with the wrong id
        // is answered NotValidOnHost rather than being accepted.
        if (!validOnThisHost(CmdUser, parms->getUid())) {
            dprintfx(D_ALWAYS, "%s User %s(%d) is not valid on this host.\n", fn, CmdUser.c_str(), uid);
            ack = NotValidOnHost;
        } else if (!isAdministrator(CmdUser)) {
            dprintfx(D_ALWAYS, "%s User %s(%d) is not a Quarvel administrator.\n", fn, CmdUser.c_str(), uid);
            ack = NotAdministrator;
        } else {
            ResMgrDaemon* d = ResMgrDaemon::theResMgr;
            rmdSchedulerRegistrationManager* regs = d != nullptr ? &d->getSchedulerRegistrations() : nullptr;
            if (regs == nullptr) {
                ack = NotStoredAck;
            } else if (parms->registrationOp() == RmRegistrationParms::REGISTER) {
                // The time comes from this host's clock and replaces whatever the sender put
                // there. EventQueueDisabledInboundTransaction later compares against it to tell an
                // old registration from a newer one.
                reg->registration_time = time(nullptr);
                dprintfx(D_FULLDEBUG, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%d\n",
                         reg->scheduler_id.c_str(), reg->scheduler_hostname.c_str(), reg->scheduler_port,
                         static_cast<int>(reg->registration_time));
                // The lock covers the store alone. It is released before sendAllMachines takes the
                // machine table lock, so the two are not nested here.
                WRITE_LOCK(regs->lock(), "scheduler_registrations");
                const auto r = regs->storeSchedulerRegistration(reg);
                RELEASE_LOCK(regs->lock(), "scheduler_registrations");
                stored = r == rmdSchedulerRegistrationManager::Stored;
                if (stored) {
                    // The machine list is queued before the ack goes out, and only for a
                    // registration that was stored.
                    sendAllMachines(*regs, reg->scheduler_id);
                    ack = Done;
                } else {
                    ack = NotStoredAck;
                }
            } else {
                // Any operation other than REGISTER ends up here and removes the registration by
                // its scheduler id.
                WRITE_LOCK(regs->lock(), "scheduler_registrations");
                const auto r = regs->unstoreSchedulerRegistration(reg->scheduler_id);
                RELEASE_LOCK(regs->lock(), "scheduler_registrations");
                // Stored is also the result of a successful removal: the changed set of
                // registrations was stored.
                if (r == rmdSchedulerRegistrationManager::Stored) {
                    stored = true;
                    ack = Done;
                } else if (r == rmdSchedulerRegistrationManager::NotThere) {
                    dprintfx(D_ALWAYS,
                             "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n", fn,
                             reg->scheduler_id.c_str());
                    ack = NotRegistered;
                } else {
                    ack = NotStoredAck;
                }
            }
            if (ack == NotStoredAck)
                dprintfx(D_ALWAYS, "%s The registration of scheduler \"%s\" could not be stored.\n", fn,
                         reg->scheduler_id.c_str());
        }
    }

    // What a request that could not be read left of its record goes unread.
    stream->skiprecord();
    stream->encode();
    // A failed send is logged and kept in status_, but it does not undo the change: the schedds
    // are still told below, as that depends on ack and stored alone.
    status_ = send_ack(ack);
    if (!status_) dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);

    // Only a change the file holds reaches the schedds.
    if (ack == Done && stored)
        tellSchedds(reg, parms->registrationOp() == RmRegistrationParms::REGISTER ? 1 : 2);

    reg->rel_ref(fn);
    // The parameters must outlive tellSchedds, whose action is chosen from registrationOp. An ack
    // of Done is reached only with parameters present, so they are not null there.
    if (parms != nullptr) Element::discard(parms);
}

namespace {

// Applies a received event to the trees; the results go to nobody.
void applyEvent(ResMgrDaemon& d, RmEvent* e) {
    // The static casts below rely on the event type matching the class of the event. A new case
    // must cast to the class that carries that type.
    switch (e->eventType()) {
    case QVR_JOB_ADD_EVENT:
        if (Job* j = static_cast<AddJobRmEvent*>(e)->job()) d.addJob(j);
        break;
    case QVR_JOB_DELETE_EVENT: {
        // The id goes through strtrunc at '@' before the lookup; the id change event below treats
        // its old id the same way, so the daemon gets both in one form.
        string id = static_cast<DeleteJobRmEvent*>(e)->jobId().strtrunc('@');
        d.deleteJob(id);
        break;
    }
    case QVR_JOB_STEP_STATE_CHANGE_EVENT: {
        auto* c = static_cast<JobStateChangeRmEvent*>(e);
        // The event data structure takes writable character pointers, so the names are copied into
        // local strings. These must stay in scope until changeStepState returns, because the
        // structure points into them.
        std::string step_id(c->job_step_id.c_str());
        std::string rejecting(c->rejecting_machine.c_str());
        qvr_state_change_event_data_t data{};
        data.job_step_state = c->job_step_state;
        data.job_step_state_flags = c->job_step_state_flags;
        data.job_step_id = step_id.data();
        data.rejecting_machine = rejecting.data();
        // Null says that the event brought no usage. Otherwise the pointer leads into the event
        // itself, which the caller holds until applyEvent is done.
        data.job_step_usage = c->has_usage ? &c->job_step_usage : nullptr;
        data.completion_date = c->completion_date;
        data.completion_code = c->completion_code;
        d.changeStepState(&data);
        break;
    }
    case QVR_ALL_JOBS_EVENT: {
        UiList<Job>& jobs = static_cast<AllJobsRmEvent*>(e)->jobs();
        UiList<Job>::cursor_t c = nullptr;
        // The cursor starts as null and next returns null at the end, so an empty list updates
        // nothing.
        for (Job* j = jobs.next(c); j != nullptr; j = jobs.next(c)) d.updateJob(j);
        break;
    }
    case QVR_JOB_STEP_UPDATE_EVENT:
        // A missing step, or one that is not a ResMgrStep, gives null from the cast and is passed
        // over.
        if (auto* s = dynamic_cast<ResMgrStep*>(static_cast<UpdateStepRmEvent*>(e)->step())) d.updateStep(s);
        break;
    case QVR_JOB_ID_CHANGE_EVENT: {
        auto* c = static_cast<JobIdChangeRmEvent*>(e);
        string id = c->old_job_id.strtrunc('@');
        string mgr = c->schedd_host;
        d.changeJobMgr(id, mgr);
        break;
    }
    default:
        // The machine events (an update among them) are the daemon's own:
        // acknowledged and dropped.
        break;
    }
}

}  // namespace

// Checks the sender before decoding the event, and acknowledges the event before applying it.
void RmdEventInboundTransaction::do_command() {
    static const char* const fn = "virtual void RmdEventInboundTransaction::do_command()";
    const char* from = machine ? machine->name().data() : "";
    dprintfx(D_FULLDEBUG, "Receiving RM API event\n");
    stream->decode();
    // Only the schedds (daemons) and the users allowed to register change
    // the trees this way.
    if (!mayChangeRegistrations(*stream, fn, from)) {
        // A refused sender gets no ack. Its record is skipped, and status_ is 1 if that worked, so
        // the refusal by itself does not count as a failure of the connection.
        status_ = stream->skiprecord() ? 1 : 0;
        return;
    }
    RmEvent* e = nullptr;
    // Starts negative so that the failure messages can differ: still below zero means that the
    // type never arrived, otherwise the type came but its data did not.
    int type = -1;
    const RmEvent::ReceiveResult got = RmEvent::receive(*stream, e, type);
    if (got != RmEvent::Received) {
        if (type < 0) dprintfx(D_ALWAYS, "%s: unable to receive event type\n", fn);
        else dprintfx(D_ALWAYS, "%s: unable to receive event data\n", fn);
        // What was not decoded is passed over, so the connection stays usable.
        status_ = stream->skiprecord() ? 1 : 0;
        return;
    }
    stream->skiprecord();
    // The ack is 0 and goes out before the event is applied, so it confirms receipt and says
    // nothing about the result.
    int ack = 0;
    status_ = send_ack(ack);
    if (!status_) {
        dprintfx(D_FULLDEBUG, "%s: unable to send the ack for the resource manager event data\n", fn);
        // An event whose ack could not be sent is dropped without being applied.
        e->rel_ref(fn);
        return;
    }
    // Without a daemon object the event has been acknowledged but changes nothing.
    if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) applyEvent(*d, e);
    dprintfx(D_FULLDEBUG, "%s: received event %s\n", fn, RmEvent::eventName(e->eventType()));
    e->rel_ref(fn);
}

void QueryRegisteredHostsInboundTransaction::set_thread_control() { Thread::loseControl(); }

// Builds one list from two sources, the configuration database first and the current members of
// the machine groups after it, and sends it back in a single record.
void QueryRegisteredHostsInboundTransaction::do_command() {
    static const char* const fn = "virtual void QueryRegisteredHostsInboundTransaction::do_command()";
    const char* peer = machine ? machine->name().data() : "";
    dprintfx(D_COMMAND, "@@@ QueryRegisteredHosts transaction received from %s\n", peer);
    if (!ResMgrDaemon::isDBConfigured()) {
        dprintfx(D_ALWAYS,
                 "%s: Configuration host %s queried registered machine list but config database is not in use\n", fn,
                 peer);
        return;
    }
    Vector<string> hosts(0, 5);
    registeredHostsFromDB(hosts);

    // The members of every machine group whose configuration is current.
    std::vector<QvMachineGroup*> groups = SendStartdInfoOutboundTransaction::machineGroupsInNameOrder();
    for (QvMachineGroup* g : groups) {
        std::vector<string> members;
        // Only names are collected during the traversal. Comparing, logging and inserting wait
        // until it is over, and no machine pointer is kept past it.
        auto collect = [&](QvMachine* m) {
            if (m->isCurrent()) members.push_back(m->name());
        };
        g->traverseMemberMachines(collect, NONE);
        for (const string& name : members) {
            bool known = false;
            // The search covers hosts added by earlier groups too, so a machine in several groups
            // is listed once. With a and b from the database and b and c in a group, b is passed
            // over and c is appended, giving a, b, c. Names are compared exactly.
            for (int i = 0; i < hosts.size() && !known; ++i) known = hosts[i] == name;
            if (known) continue;
            dprintfx(D_MACHINE, "Merging configured host %s to registered hosts\n", name.c_str());
            hosts.insert(name);
        }
        // Each group is released once its members are merged; the group pointer must not be used
        // after this.
        g->rel_ref(fn);
    }
    dprintfx(D_MACHINE, "Registered hostlist size =%d\n", hosts.size());
    for (int i = 0; i < hosts.size(); ++i)
        dprintfx(D_MACHINE, "Found registered host[%d]=%s in list\n", i, hosts[i].c_str());

    stream->encode();
    if (!stream->route(hosts)) {
        dprintfx(D_ALWAYS,
                 "QuerySubmitOnlyInboundTransaction: Cannot receive machine context buffer from regional manager at "
                 "%s\n",
                 peer);
        status_ = 0;
        return;
    }
    // The list is complete for the peer only with the end of the record, so the result of this
    // call decides status_.
    status_ = stream->endofrecord(TRUE);
    if (!status_) dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", fn);
}

// Marks the event queue of a registered scheduler as disabled and queues one more event to it. The
// record is consumed before the sender is checked, so the later returns leave nothing unread.
void EventQueueDisabledInboundTransaction::do_command() {
    static const char* const fn = "virtual void EventQueueDisabledInboundTransaction::do_command()";
    const char* from = machine ? machine->name().data() : "";
    dprintfx(D_COMMAND, "@@@ EventQueueDisabledInboundTransaction transaction received from %s\n", from);
    stream->decode();
    const bool received = _scheduler_registration.routeFastPath(*stream) != 0;
    // The connection serves the peer's next request whatever this one held.
    status_ = stream->skiprecord() ? 1 : 0;
    if (!received) {
        dprintfx(D_ALWAYS, "%s: unable to receive scheduler_registration data\n", fn);
        return;
    }
    if (!mayChangeRegistrations(*stream, fn, from)) return;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr) return;
    rmdSchedulerRegistrationManager& regs = d->getSchedulerRegistrations();
    const string& id = _scheduler_registration.scheduler_id;
    // A write lock is needed because queue_enabled of the stored registration changes. The stored
    // pointer is used only while this lock is held.
    WRITE_LOCK(regs.lock(), "scheduler_registrations");
    SchedulerRegistration* stored = regs.getSchedulerRegistration(id);
    if (stored == nullptr) {
        // A report with an empty id that matches nothing is passed over without a message.
        if (!id.empty())
            dprintfx(D_ALWAYS,
                     "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" is not "
                     "found in RMD. Possibly, RMD spool is not on NFS.\n",
                     id.c_str());
    } else if (_scheduler_registration.registration_time >= stored->registration_time && stored->queue_enabled != 0) {
        // A report counts only if it is not older than the stored registration. With a stored time
        // of 200, a report carrying 100 belongs to an earlier registration and is ignored, while
        // one carrying 200 is taken. A repeated report finds queue_enabled already 0, so the event
        // is not queued again.
        dprintfx(D_ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent to "
                 "re-establish contact.\n");
        auto* e = new ResourceManagerUpRmEvent();
        e->schedulerId(id);
        // Holds the event across queueEventTo; the matching rel_ref gives up this method's
        // reference.
        e->get_ref(fn);
        regs.queueEventTo(stored, e);
        e->rel_ref(fn);
        dprintfx(D_ALWAYS,
                 "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been "
                 "disabled.\n",
                 stored->scheduler_id.c_str(), stored->scheduler_hostname.c_str());
        // Cleared last: the event above is queued while the queue still counts as enabled.
        stored->queue_enabled = 0;
    }
    RELEASE_LOCK(regs.lock(), "scheduler_registrations");
}

void JobEligibleInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The daemon reads the request straight from the stream, and whatever it leaves is skipped so that
// the next request starts at a record boundary. Without a daemon the whole record is skipped.
void JobEligibleInboundTransaction::do_command() {
    stream->decode();
    if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) d->jobEligibleCommand(*stream);
    status_ = stream->skiprecord() ? 1 : 0;
}
