/*
 * Keeps one manager per distinct policy and files each node under the manager whose parsed policy
 * equals the node's. addNode searches for a match and makes a manager only when there is none; the
 * lookups scan the slots in order and stop at the first hit. The list's lock covers the slots, and
 * a manager's own lock, taken inside it, covers that manager's nodes. Each slot's reference is
 * taken on insertion and dropped when the list is cleared, which the destructor also does.
 */
#include "resmgr/PowerPolicyManagerList.h"

#include "resmgr/PowerPolicyManager.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

PowerPolicyManagerList::~PowerPolicyManagerList() { clearPowerPolicyManagerList(); }

// A true withLock means that the caller holds the list's lock already, so the count is read
// without taking it again.
int PowerPolicyManagerList::size(bool withLock) {
    if (withLock) return _power_policies.size();
    READ_LOCK(_policy_table_lock, "int PowerPolicyManagerList::size(bool)");
    const int n = _power_policies.size();
    RELEASE_LOCK(_policy_table_lock, "int PowerPolicyManagerList::size(bool)");
    return n;
}

void PowerPolicyManagerList::readLock() { READ_LOCK(_policy_table_lock, "void PowerPolicyManagerList::readLock()"); }
void PowerPolicyManagerList::writeLock() { WRITE_LOCK(_policy_table_lock, "void PowerPolicyManagerList::writeLock()"); }
void PowerPolicyManagerList::unLock() { RELEASE_LOCK(_policy_table_lock, "void PowerPolicyManagerList::unLock()"); }

// Each manager asked parses the text anew through matches, so the cost grows with the list. The
// pointer comes back without a reference of its own.
PowerPolicyManager* PowerPolicyManagerList::getMatchedPolicyManager(const string& policy) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter(%s).\n", fn, policy.data());
    for (int i = 0; i < _power_policies.size(); ++i) {
        PowerPolicyManager* m = _power_policies[i];
        if (m != nullptr && m->matches(policy)) {
            dprintfx(D_FULLDEBUG, "%s: Leave(%p).\n", fn, static_cast<void*>(m));
            return m;
        }
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%p).\n", fn, static_cast<void*>(nullptr));
    return nullptr;
}

// The same scan for a caller that has already parsed its policy; nothing is parsed here.
PowerPolicyManager* PowerPolicyManagerList::getMatchedPolicyManager(const QV_crontab_time* inply, int dur) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter(%p, %d).\n", fn, static_cast<const void*>(inply), dur);
    for (int i = 0; i < _power_policies.size(); ++i) {
        PowerPolicyManager* m = _power_policies[i];
        if (m != nullptr && m->matches(inply, dur)) {
            dprintfx(D_FULLDEBUG, "%s: Leave(%p).\n", fn, static_cast<void*>(m));
            return m;
        }
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%p).\n", fn, static_cast<void*>(nullptr));
    return nullptr;
}

// The search and the insertion happen under one hold of the list's write lock. Were it released
// between them, two callers with the same new policy could each find no match and make two
// managers.
int PowerPolicyManagerList::addNode(const string& node, const string& policy, bool withLock, int isReconfig) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter(%s, %s)\n", fn, node.data(), policy.data());
    if (!withLock) WRITE_LOCK(_policy_table_lock, fn);
    int rc = 0;
    PowerPolicyManager* m = getMatchedPolicyManager(policy);
    if (m != nullptr) {
        // nodeInList takes and releases the manager's read lock itself, so it must run before
        // writeLock below. The list's write lock keeps another addNode from slipping the same node
        // in between the check and the insertion.
        if (m->nodeInList(node)) {
            rc = 1;
        } else {
            m->writeLock();
            m->addNode(node);
            m->unLock();
        }
    } else {
        m = new PowerPolicyManager(policy);
        // This is the reference the slot holds; clearPowerPolicyManagerList gives it back.
        m->get_ref(fn);
        m->writeLock();
        m->addNode(node);
        // The flag is stored only for a manager made here. One that was found keeps the flag it
        // had.
        m->setPowerFlag(isReconfig);
        m->unLock();
        _power_policies.insert(m);
    }
    if (!withLock) RELEASE_LOCK(_policy_table_lock, fn);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d, %p).\n", fn, rc, static_cast<void*>(m));
    return rc;
}

PowerPolicyManager* PowerPolicyManagerList::findMachinePMO(const string& node) {
    const char* fn = __PRETTY_FUNCTION__;
    READ_LOCK(_policy_table_lock, fn);
    PowerPolicyManager* found = nullptr;
    for (int i = 0; i < _power_policies.size(); ++i) {
        PowerPolicyManager* m = _power_policies[i];
        dprintfx(D_FULLDEBUG, "Power policy %d, address %p:\n", i, static_cast<void*>(m));
        if (m != nullptr && m->nodeInList(node)) {
            found = m;
            break;
        }
    }
    RELEASE_LOCK(_policy_table_lock, fn);
    return found;
}

void PowerPolicyManagerList::clearPowerPolicyManagerList() {
    const char* fn = "void PowerPolicyManagerList::clearPowerPolicyManagerList()";
    WRITE_LOCK(_policy_table_lock, fn);
    for (int i = 0; i < _power_policies.size(); ++i) {
        // Only the slot's reference is dropped, so a manager that a queue entry or thread still
        // holds lives on until that holder lets go.
        if (_power_policies[i] != nullptr) _power_policies[i]->rel_ref(fn);
        _power_policies[i] = nullptr;
    }
    _power_policies.clear();
    RELEASE_LOCK(_policy_table_lock, fn);
}

void PowerPolicyManagerList::printPolicyManagerList() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "\n=== Begin dump the power policy list ===\n");
    READ_LOCK(_policy_table_lock, fn);
    for (int i = 0; i < _power_policies.size(); ++i) {
        PowerPolicyManager* m = _power_policies[i];
        dprintfx(D_FULLDEBUG, "\nPower policy %d, address %p:\n", i, static_cast<void*>(m));
        if (m != nullptr) m->printPowerPolicyManager();
    }
    RELEASE_LOCK(_policy_table_lock, fn);
    dprintfx(D_FULLDEBUG, "=== End dump the power policy list ===\n\n");
}
