/*
 * Turns a policy text into a crontab record, a window length and a recurring schedule, and
 * compares such records so that nodes whose policies mean the same can share one manager.
 * Construction parses at once. The record belongs to the manager until the next parse or the
 * destructor frees it. The node list is guarded by _lock: nodeInList and the dump take it
 * themselves, while the index, add and remove calls leave it to their caller.
 */
#include "resmgr/PowerPolicyManager.h"

#include "reservation/PowerPolicyText.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

namespace {

// The arrays end in -1, and the end mark is compared like any value: {0, 30, -1} and {0, -1}
// differ at the second place, 30 against -1, so neither is read past its end. Two null fields are
// equal; a null and a filled one are not.
bool sameField(const int* a, const int* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == -1) return true;
    }
}

void dumpField(const char* name, const int* v) {
    if (v == nullptr) return;
    for (int i = 0; v[i] != -1; ++i) dprintfx(D_FULLDEBUG, "cron: %s[%d] = %d\n", name, i, v[i]);
}

}  // namespace

PowerPolicyManager::PowerPolicyManager(const string& policy) : power_policy(policy) { initialize(); }

PowerPolicyManager::~PowerPolicyManager() {
    free_crontab(power_mgmt_crontab_time);
    power_mgmt_crontab_time = nullptr;
    node_list.clear();
}

// The old record is freed and nulled before the parse, so a second call on the same object neither
// leaks it nor frees it twice. The schedule is set up only when the parser returns 0.
int PowerPolicyManager::initialize() {
    free_crontab(power_mgmt_crontab_time);
    power_mgmt_crontab_time = nullptr;
    const int rc = parsePowerManagementPolicy(power_policy.data(), &power_mgmt_crontab_time, &power_management_duration);
    if (rc == 0) power_recurring.initialize(power_mgmt_crontab_time, PowerClock::now());
    dprintfx(D_FULLDEBUG, "%s: policy = %s, cron = %p, dur = %d, rc = %d\n", __PRETTY_FUNCTION__, power_policy.data(),
             static_cast<void*>(power_mgmt_crontab_time), power_management_duration, rc);
    return rc;
}

// A null record matches only a manager that has none, and the length is not looked at then.
// Otherwise all five fields and the length must agree.
bool PowerPolicyManager::matches(const QV_crontab_time* ply, int dur) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter(%p, %d)\n", fn, static_cast<const void*>(ply), dur);
    const QV_crontab_time* own = power_mgmt_crontab_time;
    if (ply == nullptr) return own == nullptr;
    if (own == nullptr) return false;
    const bool rc = sameField(own->minutes, ply->minutes) && sameField(own->hours, ply->hours) &&
                    sameField(own->dom, ply->dom) && sameField(own->months, ply->months) &&
                    sameField(own->dow, ply->dow) && power_management_duration == dur;
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, rc ? 1 : 0);
    return rc;
}

// The text is parsed into a temporary record, so two texts written differently still match when
// they give the same values. A text that does not parse matches nothing, and a record the parser
// left behind is freed either way.
bool PowerPolicyManager::matches(const string& policy) {
    QV_crontab_time* rec = nullptr;
    int dur = 0;
    bool rc = false;
    if (parsePowerManagementPolicy(policy.data(), &rec, &dur) == 0) rc = matches(rec, dur);
    if (rec != nullptr) free_crontab(rec);
    return rc;
}

bool PowerPolicyManager::nodeInList(const string& node) {
    readLock();
    const bool in = nodeIdxInList(node) >= 0;
    unLock();
    return in;
}

int PowerPolicyManager::nodeIdxInList(const string& node) {
    for (int i = 0; i < node_list.size(); ++i)
        if (node_list[i] == node) return i;
    return -1;
}

int PowerPolicyManager::addNode(const string& node) { return node_list.insert(node); }

// The index is good only while the list stands still, so the search and the removal belong under
// one hold of the write lock. An absent node gives -1 and changes nothing.
int PowerPolicyManager::removeNode(const string& node) {
    const int i = nodeIdxInList(node);
    if (i < 0) return -1;
    node_list.remove(i);
    return 0;
}

void PowerPolicyManager::readLock() { READ_LOCK(_lock, "void PowerPolicyManager::readLock()"); }
void PowerPolicyManager::writeLock() { WRITE_LOCK(_lock, "void PowerPolicyManager::writeLock()"); }
void PowerPolicyManager::unLock() { RELEASE_LOCK(_lock, "void PowerPolicyManager::unLock()"); }

// Returns 1 without a record, 2 when all five fields of the record are null, and 0 once the fields
// are dumped.
int PowerPolicyManager::printCrontabTime() {
    dprintfx(D_FULLDEBUG, "Dump crontab:\n");
    const QV_crontab_time* r = power_mgmt_crontab_time;
    if (r == nullptr) return 1;
    if (!r->minutes && !r->hours && !r->dom && !r->months && !r->dow) return 2;
    dumpField("minutes", r->minutes);
    dumpField("hours", r->hours);
    dumpField("dom", r->dom);
    dumpField("months", r->months);
    dumpField("dow", r->dow);
    return 0;
}

void PowerPolicyManager::printPowerPolicyManager() {
    dprintfx(D_FULLDEBUG, "=== Begin Dump the power policy manager object ===\n");
    dprintfx(D_FULLDEBUG, "Power policy: %s\n", power_policy.data());
    dprintfx(D_FULLDEBUG, "start time: %d, duration = %d\n", static_cast<int>(power_management_start_time),
             power_management_duration);
    printCrontabTime();
    dprintfx(D_FULLDEBUG, "\nTotal %d nodes in the object:\n", node_list.size());
    dprintfx(D_FULLDEBUG, "----------------------------------\n");
    readLock();
    for (int i = 0; i < node_list.size(); ++i) dprintfx(D_FULLDEBUG, "[%d] %s\n", i, node_list[i].data());
    unLock();
    dprintfx(D_FULLDEBUG, "=== End dump policy manager object ===\n");
}
