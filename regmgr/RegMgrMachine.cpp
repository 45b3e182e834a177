/*
 * Applies startd reports to a machine record, decides whether that record goes into a forwarded
 * report, and marks its startd down. A report sets status flags and change bits under the
 * machine's lock and wakes the daemon's threads; enableRoute() later reads the same flags and bits
 * while the forward transaction encodes the machine groups. The transaction is found through the
 * current thread, so the filter works only on the thread that runs it.
 */
#include "regmgr/RegMgrMachine.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "config/MachineGroupInstanceReport.h"
#include "config/MachineLock.h"
#include "config/QvMachineGroupInstance.h"
#include "fwork/HostResolver.h"
#include "fwork/RASModule.h"
#include "fwork/RASMsg.h"
#include "fwork/TransAction.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegistrationTransactions.h"
#include "regmgr/StartdReportTransactions.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// The forwarded startd report to the resource manager.
constexpr RouteFlag_t ForwardRoute = 0xbc0000e4u;

// RegMgrDaemon::clock, when set, replaces the system time, so every time stamp taken here follows
// it.
int now() {
    time_t (*c)() = RegMgrDaemon::clock;
    return static_cast<int>(c != nullptr ? c() : time(nullptr));
}

}  // namespace

RegMgrMachine::~RegMgrMachine() = default;

int RegMgrMachine::enableRoute() {
    Thread* self = Thread::getThread();
    TransAction* t = self != nullptr ? self->transaction : nullptr;
    // Only the forward transaction gets the filter; any other route goes straight to the base
    // class.
    if (t != nullptr && t->routeFlag() == ForwardRoute) {
        // The resource manager hears of machines with news, and only of
        // those a startd report was applied to.
        if (!changeBits().any()) return 0;
        if (!isSet(ACTIVE) || !isSet(STARTD_REPORTED)) return 0;
        const int routed = QvMachine::enableRoute();
        // Only a machine that is really routed is noted, since its change bits are cleared once
        // the report has been sent.
        if (routed)
            if (auto* f = dynamic_cast<ForwardStartdInfoOutboundTransaction*>(t)) f->noteRouted(this);
        return routed;
    }
    return QvMachine::enableRoute();
}

int RegMgrMachine::receive_machine_group_instance(QvStream& s) {
    return receiveMachineGroupInstance(*this, s, __PRETTY_FUNCTION__);
}

int RegMgrMachine::startdInfo(QvStream& s) {
    const char* fn = __PRETTY_FUNCTION__;
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    dprintfx(D_FULLDEBUG | D_MACHINE, "STARTD update for \"%s\"\n", name().data());
    lockMachine(this, fn);
    // The instance comes first in the stream, so it must be read before the machine record can be
    // decoded.
    int result = receive_machine_group_instance(s);
    QvMachineGroupInstance* gi = get_machine_group_instance(fn);
    if (gi == nullptr || !result) {
        // No group, or a first report whose instance did not arrive: the
        // machine record is not read.
        if (result) dprintfx(D_ALWAYS, "QvMachineGroupInstance for %s is NULL.\n", name().data());
        if (gi != nullptr) gi->rel_ref(fn);
        unlockMachine(this, fn);
        return 0;
    }
    Element* me = this;
    s.decode();
    result = s.route(me);
    bool full_adapters = false;
    if (result) {
        full_adapters = refreshAdapterList() != 0;
        set_time_stamp(now());
        scrubAdapterList();
        if (!isSet(STARTD_UP)) {
            status_flags |= STARTD_UP;
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().data());
        }
        // With no other bits set, the flags are now 0x1204. startd_down() takes away 0x4 and
        // leaves 0x1200, so a machine whose startd went down still passes the flag tests of
        // enableRoute().
        status_flags |= ACTIVE | STARTD_REPORTED;
        if (refreshMachine()) {
            WRITE_LOCK(gi->objectLock(), gi->name().data());
            // The instance carries no subnet of its own: every bit.
            gi->changeBits().setAll();
            RELEASE_LOCK(gi->objectLock(), gi->name().data());
        }
    } else {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().data());
    }
    // This also runs when the machine record could not be read; only the wakeups and the adapter
    // transaction depend on a good report with a full adapter list.
    if (d != nullptr) {
        d->need_update(1);
        d->can_update(0);
        if (result && full_adapters) {
            d->monitor_thread.wakeup();
            d->forward_startd_update_thread.wakeup();
            // Without a change bit enableRoute() would keep the machine out of the forward that
            // was just requested.
            setChangeBit(QV_VarAdapterList);
            dprintfx(D_FULLDEBUG, "This is startd update with full adapter list.\n");
            queueLocal(new SendAllAdaptersLocalTransaction(this, nullptr));
        }
    }
    gi->rel_ref(fn);
    unlockMachine(this, fn);
    return result;
}

// The flag, the state and the log line change only on the first call after the startd was up, but
// the time stamp and the RAS event are renewed on each call.
void RegMgrMachine::startd_down() {
    set_time_stamp(now());
    if (isSet(STARTD_UP)) {
        status_flags &= ~STARTD_UP;
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().data());
    }
    std::shared_ptr<RASModule> ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnvEnabled()) return;
    RASMsg msg(RAS_ERROR);
    msg.setEventID("QV001001");
    char text[1024];
    std::snprintf(text, sizeof text, "Quarv_startd on machine %s is down.\n", name().data());
    msg.setMessage(text);
    msg.setSubject("Quarv_startd");
    msg.setNode(name().data());
    msg.setReporter("%s:%s", HostResolver::localName().data(), "Quarv_region_mgr");
    // A disabled module is switched on just for this message and then put back, so its setting is
    // the same afterwards. The second getEnable() test covers a module that stays off in spite of
    // the request.
    const bool was_on = ras->getEnable();
    if (!was_on) ras->setEnable(true);
    if (ras->getEnable()) ras->queueMsg(new string(msg.toString()));
    if (!was_on) ras->setEnable(false);
}
