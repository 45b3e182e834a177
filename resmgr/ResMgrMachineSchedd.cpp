// The schedd's reports and its reset applied to the machine record.
#include <cstdio>
#include <ctime>

#include "config/SchedulerRegistration.h"
#include "job/JobMgrUpRmEvent.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/SchedulerRegistrationOutboundTransaction.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// The lock log's name of the machine lock.
static void lockName(char (&name)[QV_LOCK_NAME_SIZE], const ResMgrMachine& m) {
    std::snprintf(name, sizeof name, "lock for machine %s", m.name().data());
}

// The request is logged before the wait and the hold after it, so a thread stuck in p() shows a
// request with no hold. Pair with releaseLock, on early returns too.
void ResMgrMachine::writeLock(const char* fn) {
    char lock[QV_LOCK_NAME_SIZE];
    lockName(lock, *this);
    dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", fn, name().data());
    loglock(&objectLock(), LOCK_REQUEST, LOCKLOG_WRITE, fn, __LINE__, lock);
    objectLock().p();
    dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", fn, name().data());
    loglock(&objectLock(), LOCK_HOLD, LOCKLOG_WRITE, fn, __LINE__, lock);
}

void ResMgrMachine::releaseLock(const char* fn) {
    char lock[QV_LOCK_NAME_SIZE];
    lockName(lock, *this);
    objectLock().v();
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name().data());
    loglock(&objectLock(), LOCK_RELEASE, LOCKLOG_RELEASE, fn, __LINE__, lock);
}

// Marks the schedd up, then sends it the registrations and tells the registered processes.
// scheddInfo calls it with the machine lock and the queues lock held.
void ResMgrMachine::schedd_reset(int /*reason*/) {
    if (!isSet(SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().data());
    set_schedd_state(scheddRunning);
    setFlag(SCHEDD_UP);
    set_time_stamp(static_cast<int>(time(nullptr)));
    if (isSet(SEND_ALL))
        dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
                 name().data());
    else
        setFlag(SEND_ALL);

    // The record is already updated at this point; without a daemon object there are just no
    // registrations to send.
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr) return;
    auto* t = new SchedulerRegistrationOutboundTransaction();
    if (SchedulerRegistration* mine = d->getMySchedulerRegistration()) {
        t->addSchedulerRegistration(mine);
        mine->rel_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
    }

    rmdSchedulerRegistrationManager& regs = d->getSchedulerRegistrations();
    // One hold covers both the walk over the registrations and the queueing of the event, so the
    // list sent and the processes told come from the same state.
    WRITE_LOCK(regs.lock(), "scheduler_registrations");
    SchedulerRegistrationManager::cursor_t c = nullptr;
    for (SchedulerRegistration* r = regs.getFirstSchedulerRegistration(c); r != nullptr;
         r = regs.getNextSchedulerRegistration(c))
        t->addSchedulerRegistration(r);
    dprintfx(D_FULLDEBUG, "Send QVR_JOB_MGR_UP_EVENT to all registered processes.\n");
    auto* e = new JobMgrUpRmEvent();
    e->machineName(name());
    // The manager takes over this one reference.
    e->get_ref(__PRETTY_FUNCTION__);
    regs.queueEvent(e);
    RELEASE_LOCK(regs.lock(), "scheduler_registrations");

    t->_scheduler_registration_action = 0;
    queueSchedd(t);
}

// Returns 0 only when the decode fails. A fenced schedd's report still returns the decode's
// result, since its data was read from the stream.
int ResMgrMachine::scheddInfo(QvStream& s) {
    static const char* const fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name().data());
    writeLock(fn);
    s.decode();
    int rc = 0;
    if (get_schedd_fenced()) {
        // Read to keep the stream in step; nothing of it is kept.
        auto* scratch = new QvMachine();
        Element* e = scratch;
        rc = Element::route_decode(s, e);
        delete scratch;
    } else {
        Element* e = this;
        rc = Element::route_decode(s, e);
    }
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
        releaseLock(fn);
        return 0;
    }
    // Leaving here keeps the time stamp, the connected flag and the schedd's up or down state
    // untouched by a fenced schedd.
    if (get_schedd_fenced()) {
        dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().data());
        releaseLock(fn);
        return rc;
    }
    set_time_stamp(static_cast<int>(time(nullptr)));
    set_connected(1);

    // True when the reported state and SCHEDD_UP disagree. Running with the bit clear calls for a
    // reset, not running with the bit set calls for schedd_down, and the two agreeing cases need
    // nothing.
    auto due = [this] {
        const bool running = get_schedd_state() == scheddRunning;
        return running != isSet(SCHEDD_UP);
    };
    if (!due()) {
        releaseLock(fn);
        return rc;
    }
    // The queues lock comes before the machine lock.
    releaseLock(fn);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d != nullptr) d->lockQueues("ScheddInfoCommand::do_command");
    writeLock(fn);
    // The machine lock was given up to take the queues lock first, so another thread may have
    // handled the change in between. Without this second test the reset or the down step could run
    // twice.
    if (due()) {
        if (get_schedd_state() != scheddRunning)
            schedd_down();
        else
            schedd_reset(22);
    }
    if (d != nullptr) d->unlockQueues("ScheddInfoCommand::do_command");
    releaseLock(fn);
    return rc;
}
