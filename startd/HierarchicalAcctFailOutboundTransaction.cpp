/*
 * Sends a step's accounting straight to its schedd when the usual way up the tree has failed.
 * resend builds the new transaction from the failed one, copies its status list and queues it to
 * the schedd. do_command then writes the record and waits for the acknowledgement, and reInit
 * decides whether a failed send is tried again.
 */
#include "startd/HierarchicalAcctFailOutboundTransaction.h"

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/dprintf.h"

HierarchicalAcctFailOutboundTransaction::HierarchicalAcctFailOutboundTransaction(StartdStep* step)
    : HierarchicalOutboundTransaction(HierarchicalAcctCmd, step, 0, 3) {
    msg_prefix = "H_ACCT_FAIL";
    origin(QV_XactStartd);
    destination(QV_XactSchedd);
}

HierarchicalAcctFailOutboundTransaction::~HierarchicalAcctFailOutboundTransaction() = default;

bool HierarchicalAcctFailOutboundTransaction::resend(HierarchicalOutboundTransaction& from) {
    static const char* fn = "static bool HierarchicalAcctFailOutboundTransaction::resend(...)";
    QvMachine* schedd = from.schedd_node.empty() ? nullptr : QvMachine::get_machine(from.schedd_node.data());
    if (schedd == nullptr) return false;
    auto* t = new HierarchicalAcctFailOutboundTransaction(from.ss);
    // This reference keeps t alive while it is filled and queued, and is dropped once the queue
    // has been given it.
    t->get_ref(fn);
    from.copyStatusList(t);
    schedd->queueSchedd(t);
    t->rel_ref(fn);
    return true;
}

void HierarchicalAcctFailOutboundTransaction::do_command() {
    if (stream == nullptr) return;
    stream->routeFlag(routeFlag());
    stream->encode();
    const int known = remoteVersion();
    // A remote version of -1 means unknown and is taken as the current one. Peers at 232 or below
    // are not sent the oldest version field, so a peer at 232 gets the step id followed directly
    // by the status list.
    const int peer_version = known == -1 ? CurrentVersion : known;
    bool ok = txStepId();
    if (ok && peer_version > 232) ok = txOldestVersion();
    if (ok) ok = txStatusList();
    if (ok) ok = txEndOfRecord();
    if (ok) ok = rxAck();
    if (!ok) return;
    dprintfx(D_COMMAND | D_DAEMON, "%s: Acknowledgement(%d) received from %s for step(%s)\n", msg_prefix, ack,
             queueMachineName(), step_id.data());
    if (ack < 0)
        dprintfx(D_ALWAYS, "%s Schedd (%s) does not recognize step(%s)\n", msg_prefix, queueMachineName(),
                 step_id.data());
}

int HierarchicalAcctFailOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "%s: HierarchicalAcctFailOutboundTransaction failed.\n", msg_prefix);
    Startd* d = Startd::theStartd;
    if (d != nullptr && d->shutting_down.load()) return DEQUEUE;
    Status* first = firstStatus();
    // Accounting whose first status is terminated is retried without counting, so only a shutdown,
    // tested above, ends its retries.
    if (first != nullptr && first->isTerminated()) return RETRY;
    // The count goes up before the test: with retry_max at 3, the first two failures answer RETRY
    // and the third gives up.
    if (++retry_count < retry_max) return RETRY;
    dprintfx(D_ALWAYS, "%s: Giving up sending accounting of step %s to schedd(%s) after %d tries.\n", msg_prefix,
             step_id.data(), schedd_node.data(), retry_count);
    return DEQUEUE;
}
