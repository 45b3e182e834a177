/*
 * Reads the items of an inbound status or accounting message into members and finds the step they
 * belong to. The rx methods record success in status_ and return 0 on a failed read, where the
 * caller has to stop because later items would be read from the wrong place. rxStepId must precede
 * locateStep, which searches by step_id, and oldest_qv_version must be set before rxStatusList.
 * The step found is shared through ss until releaseStep.
 */
#include "startd/HierarchicalInboundTransaction.h"

#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/LockTrace.h"
#include "util/HostName.h"
#include "util/dprintf.h"

namespace {
}  // namespace

HierarchicalInboundTransaction::~HierarchicalInboundTransaction() = default;

const char* HierarchicalInboundTransaction::senderName() const {
    return machine != nullptr ? machine->name().data() : "an unknown peer";
}

int HierarchicalInboundTransaction::rxStepId() {
    if (!result(stream->route(step_id))) {
        dprintfx(D_ALWAYS, "%s: Error(%d) receiving step id from Startd(%s)\n", prefix(), 0, senderName());
        return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Received step id(%s) from Startd(%s)\n", prefix(), step_id.data(), senderName());
    return status_;
}

int HierarchicalInboundTransaction::rxDispatchTime() {
    if (!result(stream->route32(dispatch_time))) {
        dprintfx(D_ALWAYS, "%s: Error(%d) receiving dispatch time from Startd(%s)\n", prefix(), 0, senderName());
        return 0;
    }
    return status_;
}

int HierarchicalInboundTransaction::rxOldestVersion() {
    if (!result(stream->route(oldest_qv_version))) {
        dprintfx(D_ALWAYS, "%s: Error(%d) receiving oldest protocol version from Startd(%s)\n", prefix(), 0,
                 senderName());
        return 0;
    }
    return status_;
}

int HierarchicalInboundTransaction::rxAcctOn() {
    int on = 0;
    if (!result(stream->route(on))) {
        dprintfx(D_ALWAYS, "%s: Error(%d) receiving accounting flag from Startd(%s)\n", prefix(), 0, senderName());
        return 0;
    }
    // The flag travels as an int, and any nonzero value counts as on.
    acct_on = on != 0;
    return status_;
}

// Reads the step's usage, then the starter's, the order in which txCumulativeUsages sends them.
// Both are emptied first so that nothing of an earlier read remains. If the second read fails
// stepUsage is already filled, so use neither unless the result is 1.
int HierarchicalInboundTransaction::rxCumulativeUsages() {
    stepUsage.clear();
    starterUsage.clear();
    if (!stepUsage.routeFastPath(*stream)) {
        dprintfx(D_ALWAYS, "%s: (%s) Error(%d) receiving cumulative step usage from %s.\n", prefix(), step_id.data(),
                 0, senderName());
        return result(0);
    }
    if (!starterUsage.routeFastPath(*stream)) {
        dprintfx(D_ALWAYS, "%s: (%s) Error(%d) receiving cumulative starter usage from %s.\n", prefix(),
                 step_id.data(), 0, senderName());
        return result(0);
    }
    return result(1);
}

int HierarchicalInboundTransaction::rxSkipRecord() {
    if (!result(stream->skiprecord())) {
        dprintfx(D_ALWAYS, "%s: Error receiving endofrecord for step %s status from Startd on %s.\n", prefix(),
                 step_id.data(), senderName());
        return 0;
    }
    return status_;
}

int HierarchicalInboundTransaction::rxStatusList() {
    int ok;
    // Must mirror txStatusList on the sending side: 219 takes the tagged route, 220 the fast path.
    // The initial -1 also selects the tagged form.
    if (oldest_qv_version > 219)
        ok = statusList.routeFastPath(*stream);
    else
        ok = stream->route(static_cast<Element*>(&statusList));
    if (!result(ok)) {
        dprintfx(D_ALWAYS, "%s: Error receiving status list for step %s from Startd on %s.\n", prefix(),
                 step_id.data(), senderName());
        return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Received statusList from %s; errorCode=%d\n", prefix(), senderName(), 0);
    return status_;
}

// Tries the starter table, then the reconstructed one, within one hold of the HIC lock. If neither
// has the step, or there is no Startd object, ack keeps its earlier value. ss is overwritten
// without a release, so call releaseStep before a second lookup.
bool HierarchicalInboundTransaction::locateStep() {
    Startd* d = Startd::theStartd;
    if (d == nullptr) return false;
    const string when = std::to_string(static_cast<long long>(dispatch_time)).c_str();
    WRITE_LOCK(d->Starters.getHicLock(), "Lock for HIC");
    ss = d->Starters.getEntry(step_id);
    if (ss != nullptr) {
        dprintfx(D_HIERARCHY, "%s: Found corresponding StartdStep for %s (dispatched at %s).\n", prefix(),
                 step_id.data(), when.data());
        ack = 1;
    } else {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding StartdStep for %s .\n", prefix(), step_id.data());
        ss = d->Starters.getHicEntry(step_id);
        if (ss != nullptr) {
            dprintfx(D_ALWAYS, "%s: Found StartdStep for %s in reconstructed table.\n", prefix(), step_id.data());
            ack = 1;
        } else {
            dprintfx(D_ALWAYS, "%s: Could not find StartdStep for %s in reconstructed table.\n", prefix(),
                     step_id.data());
        }
    }
    RELEASE_LOCK(d->Starters.getHicLock(), "Lock for HIC");
    return ss != nullptr;
}

void HierarchicalInboundTransaction::releaseStep() {
    if (ss == nullptr) return;
    StartdStep::relRef(ss, "void HierarchicalInboundTransaction::releaseStep()", __LINE__);
    // Cleared so that a later call, such as the one from a destructor, does not drop the reference
    // twice.
    ss = nullptr;
}

int HierarchicalInboundTransaction::accumulateUsages() {
    if (ss == nullptr) return 1;
    // One hold of the lock covers both sums, so that txCumulativeUsages cannot send one updated
    // and the other not.
    ss->cumulativeUsageLock(__PRETTY_FUNCTION__);
    ss->stepUsageCumulative().accumUsage(stepUsage);
    ss->starterUsageCumulative().accumUsage(starterUsage);
    dprintfx(D_ACCOUNTING, "%s: Cumulative usages of step %s: step %ld.%06ld s, starter %ld.%06ld s user time\n",
             prefix(), step_id.data(), static_cast<long>(ss->stepUsageCumulative().usage().ru_utime.tv_sec),
             static_cast<long>(ss->stepUsageCumulative().usage().ru_utime.tv_usec),
             static_cast<long>(ss->starterUsageCumulative().usage().ru_utime.tv_sec),
             static_cast<long>(ss->starterUsageCumulative().usage().ru_utime.tv_usec));
    ss->cumulativeUsageUnLock(__PRETTY_FUNCTION__);
    return 1;
}

// Skips entry 0 and compares entries 1 to children(). With children() 2 and five entries, 1 and 2
// are direct children, 3 and 4 are not. The size test covers a list shorter than the count.
bool HierarchicalInboundTransaction::fromDirectChild() {
    if (ss == nullptr || machine == nullptr) return false;
    Vector<string>& all = ss->allChildren();
    for (int i = 1; i <= ss->children() && i < all.size(); ++i)
        if (nameCompare(all[i], machine->name()) == 0) return true;
    return false;
}
