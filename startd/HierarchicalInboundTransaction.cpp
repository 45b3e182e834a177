#include "startd/HierarchicalInboundTransaction.h"

#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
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
    acct_on = on != 0;
    return status_;
}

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
