// The timers' work: the machine liveness pass, the region report, the
// forwarding of startd data and its refresh; and the region machine names.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/MachineLock.h"
#include "config/MachineTable.h"
#include "config/QvConfigReader.h"
#include "config/QvMachineGroup.h"
#include "fwork/Machine.h"
#include "regmgr/ConfigReadHold.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "regmgr/RegistrationTransactions.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// Marks silent machines as down, queues reports and startd data for the resource manager, and
// keeps the list of region machine names. The liveness pass compares machine time stamps with the
// clock; when a machine goes down, it sets the need_update flag and wakes
// forward_startd_update_thread. The reporting methods only queue a transaction, while
// refreshStartdInfo sets change bits under the lock that ForwardStartdInfoOutboundTransaction
// supplies. The name list has a lock of its own, taken inside the methods that use it, so their
// callers need not take it.
time_t now() { return RegMgrDaemon::clock != nullptr ? RegMgrDaemon::clock() : time(nullptr); }

}  // namespace

void RegMgrDaemon::need_update(int v) {
    _need_update = v;
    dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", v);
}

void RegMgrDaemon::can_update(int v) {
    _can_update = v;
    dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", v);
}

// Locks nest in a fixed order here: the configuration hold, then MachineSync, then one machine's
// own lock at a time. Code that takes more than one of them must keep that order, or it can
// deadlock with this pass.
void RegMgrDaemon::monitor_machines(int seconds) {
    const char* fn = __PRETTY_FUNCTION__;
    ConfigReadHold config(fn);
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", seconds);
    const int32_t t = static_cast<int32_t>(now());
    bool went_down = false;
    // The machine records are visited in name order under "MachineSync";
    // each under its own lock.
    READ_LOCK(MachineTable::MachineSync(), "MachineSync");
    MachineTable::traverse([&](Machine* machine) {
        auto* m = dynamic_cast<RegMgrMachine*>(machine);
        // Records of another type and those no longer current are passed over before their lock is
        // taken, so this return leaves nothing to unlock.
        if (m == nullptr || !m->isCurrent()) return;
        lockMachine(m, fn);
        if (m->isSet(RegMgrMachine::STARTD_UP)) {
            // The subtraction is done unsigned because signed overflow is undefined, and the age
            // stays right when the 32-bit time wraps. With a stamp of 2147483640 and a current
            // time of -2147483640, the result is 16 seconds.
            const int32_t since = static_cast<int32_t>(static_cast<uint32_t>(t) - static_cast<uint32_t>(m->get_time_stamp()));
            dprintfx(D_FULLDEBUG, "DEBUG reg_machine %s current time - time_stamp %d, update %d \n", m->name().data(),
                     since, seconds);
            // The limit itself still counts as alive: with seconds at 300, an age of 300 leaves
            // the machine up and 301 takes it down.
            if (since > seconds) {
                dprintfx(D_ALWAYS, "reg_machine %s down\n", m->name().data());
                m->startd_down();
                went_down = true;
            }
        }
        unlockMachine(m, fn);
    });
    RELEASE_LOCK(MachineTable::MachineSync(), "MachineSync");
    // One flag covers the whole pass, so several machines going down cause a single wake-up. It is
    // sent after MachineSync is released, so the woken thread need not wait for this pass to let
    // go of it.
    if (went_down) {
        need_update(1);
        forward_startd_update_thread.wakeup();
    }
}

void RegMgrDaemon::updateRegionInfo() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "Enter %s\n", fn);
    dprintfx(D_DAEMON, "%s: Sending region manager info to resource manager daemon.\n", fn);
    queueResourceManager(new RegMgrInfoOutboundTransAction());
    dprintfx(D_FULLDEBUG, "Leave %s\n", fn);
}

void RegMgrDaemon::forwardStartdUpdateInfo() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "Enter %s\n", fn);
    dprintfx(D_DAEMON | D_MACHINE, "%s: Forwarding startd update info to resource manager daemon.\n", fn);
    queueResourceManager(new ForwardStartdInfoOutboundTransaction());
    dprintfx(D_FULLDEBUG, "Leave %s\n", fn);
}

void RegMgrDaemon::refreshStartdInfo() {
    const char* fn = __PRETTY_FUNCTION__;
    Semaphore& sync = ForwardStartdInfoOutboundTransaction::machineGroupSync();
    // The write lock spans the whole loop, so a holder of the same lock sees the change bits of
    // the groups either all untouched or all set.
    WRITE_LOCK(sync, "QvMachineGroupSync");
    std::vector<string> names = QvConfigReader::stanzaNames(STANZA_MACHINE_GROUP);
    std::sort(names.begin(), names.end(),
              [](const string& a, const string& b) { return std::strcmp(a.data(), b.data()) < 0; });
    for (const string& n : names) {
        QvConfig* c = QvConfigReader::find_stanza(STANZA_MACHINE_GROUP, n.data());
        if (auto* g = dynamic_cast<QvMachineGroup*>(c)) g->setAllMachineChangeBits();
        // The reference is dropped even when the stanza is not a QvMachineGroup, hence the test on
        // c and not on g.
        if (c != nullptr) c->rel_ref(fn);
    }
    // The machine record sends no resource list of its own: no bit of the
    // own machine's to clear.
    RELEASE_LOCK(sync, "QvMachineGroupSync");
}

void RegMgrDaemon::addRegionMachine(const string& name) {
    WRITE_LOCK(_regionMachineNamesLock, "addRegionMachine");
    // A name already present is not inserted again. removeRegionMachine relies on this, since it
    // stops at the first match.
    if (!_regionMachineNames.find(name, nullptr)) _regionMachineNames.insert(name);
    RELEASE_LOCK(_regionMachineNamesLock, "addRegionMachine");
}

// Returns 1 when the name was in the list and has been removed, 0 when it was not there.
int RegMgrDaemon::removeRegionMachine(const string& name) {
    int found = 0;
    WRITE_LOCK(_regionMachineNamesLock, "removeRegionMachine");
    const int n = _regionMachineNames.size();
    for (int i = 0; i < n; ++i) {
        if (_regionMachineNames[i] != name) continue;
        // The others keep their order.
        _regionMachineNames.remove(i);
        found = 1;
        // Leaving the loop is required after a removal: n still holds the old size, so going on
        // would index past the end.
        break;
    }
    RELEASE_LOCK(_regionMachineNamesLock, "removeRegionMachine");
    return found;
}

bool RegMgrDaemon::isRegionMachine(const string& name) {
    READ_LOCK(_regionMachineNamesLock, "isRegionMachine");
    // The answer holds only for the moment of the lookup; the list may change as soon as the lock
    // is released.
    const bool in = _regionMachineNames.find(name, nullptr) != 0;
    RELEASE_LOCK(_regionMachineNamesLock, "isRegionMachine");
    return in;
}

void RegMgrDaemon::dumpRegionMachineNames() {
    dprintfx(D_DAEMON, "HB:dump: >>>>> Region machines >>>>>\n");
    READ_LOCK(_regionMachineNamesLock, "dumpRegionMachineNames");
    for (int i = 0; i < _regionMachineNames.size(); ++i)
        dprintfx(D_DAEMON, "HB:dump: machine[%d]=%s\n", i, _regionMachineNames[i].data());
    RELEASE_LOCK(_regionMachineNamesLock, "dumpRegionMachineNames");
    dprintfx(D_DAEMON, "HB:dump: <<<<< Region Machines <<<<<\n");
}
