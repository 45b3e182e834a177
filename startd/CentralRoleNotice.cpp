/*
 * Carries out a role change in stages: it marks the local machine and its group instance as
 * changed, switches the role under the configuration write lock, then forces an update and, where
 * needed, asks for energy coefficients. The machine and instance locks are released before the
 * configuration lock is requested, so this function never holds them together with it.
 */
#include "startd/CentralRoleNotice.h"

#include "config/QvConfigReadLock.h"
#include "config/QvMachineGroupInstance.h"
#include "fwork/MachineQueue.h"
#include "startd/GetEnergyCoefficientsOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdLockOrder.h"
#include "startd/StartdMachine.h"
#include "thread/LockTrace.h"

void CentralRoleNotice::apply(Kind kind, const string& host, int version) {
    Startd* sd = Startd::theStartd;
    if (sd == nullptr) return;
    if (StartdMachine* m = StartdMachine::local()) {
        // The result may be null, which each use below tests. Its reference is released only after
        // both locks are free, so the instance outlives its own lock.
        QvMachineGroupInstance* gi = m->get_machine_group_instance(__PRETTY_FUNCTION__);
        m->writeLock(__PRETTY_FUNCTION__);
        char iname[160];
        std::snprintf(iname, sizeof iname, "%s", gi ? gi->name().data() : "");
        if (gi != nullptr) {
            // The machine's lock is taken first and the instance's second, and they are released
            // in reverse; StartdLockOrder is told of the instance lock just before it is taken and
            // just after it is freed.
            StartdLockOrder::acquiring(StartdLockOrder::INSTANCE);
            WRITE_LOCK(gi->objectLock(), iname);
        }
        m->setChangeBits();
        m->refreshAdapterList(1);
        // A region manager change skips the machine refresh and marks only the change bits and the
        // adapter list.
        if (kind != REGMGR) {
            m->refreshMachine(true);
            m->setChangebit(QV_VarMachineRefreshMachine);
        }
        if (gi != nullptr) {
            gi->setChangeBits();
            RELEASE_LOCK(gi->objectLock(), iname);
            StartdLockOrder::released(StartdLockOrder::INSTANCE);
        }
        m->unLock(__PRETTY_FUNCTION__);
        if (gi != nullptr) gi->rel_ref(__PRETTY_FUNCTION__);
    }

    // The switch itself runs under the configuration lock held for writing;
    // a read hold of this thread is given up first and taken again after.
    Semaphore& lock = sd->configLock();
    const bool had_read = QvConfigReadLock::heldByThisThread(lock) != 0;
    // Asking for the write lock while this thread still holds a read lock would make it wait for
    // itself.
    if (had_read) CONFIG_RELEASE_LOCK(lock);
    // A replaced queue ends only once the lock is free: its sender, caught
    // between connect and handshake, may be waiting for it.
    std::vector<MachineQueue*> replaced = sd->peerQueueRefs();
    StartdLockOrder::acquiring(StartdLockOrder::CONFIG);
    CONFIG_WRITE_LOCK(lock);
    switch (kind) {
    case CM: sd->cmChange(host); break;
    case RESD: sd->resdChange(host); break;
    case REGMGR: sd->regmgrChange(host); break;
    }
    CONFIG_RELEASE_LOCK(lock);
    StartdLockOrder::released(StartdLockOrder::CONFIG);
    for (MachineQueue* q : replaced) q->rel_ref(__PRETTY_FUNCTION__);
    // The caller gets its read hold back, but the configuration may have changed in between, so
    // values read before the call may be out of date.
    if (had_read) CONFIG_READ_LOCK(lock);

    // The coefficients are requested only while isEnergyAware is -1 and the notifier is at 230 or
    // above. The resource manager is asked only if no region manager is known; a notice from
    // version 229 asks nobody.
    if (kind == RESD && version >= 230 && sd->isEnergyAware == -1 && !sd->regionManagerKnown() &&
        sd->resourceManagerMachine() != nullptr)
        sd->queueResourceManager(new GetEnergyCoefficientsOutboundTransaction(1));
    Startd::forceUpdate();
    if (kind == REGMGR && version >= 230 && sd->isEnergyAware == -1 && sd->regionManagerKnown())
        sd->queueRegionalManager(new GetEnergyCoefficientsOutboundTransaction(2));
}
