/*
 * Receives the resource manager's orders about startds and hands the work on. Verify and drain
 * share receiveStartdOrder and differ in the StartdOrder they pass, which names the daemon method
 * to run and the message for a thread that cannot start. The acknowledgement handler reads its
 * list itself, answers the sender, and then queues one transaction to each startd it has a machine
 * for.
 */
#include "regmgr/VerifyTransactions.h"

#include "config/QvMachine.h"
#include "config/StartdVerifyCommands.h"
#include "fwork/Machine.h"
#include "fwork/StartdVerifyTransactions.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegistrationTransactions.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

const StartdOrder VerifyOrder = {&RegMgrDaemon::processVerifyStartds, "RegMgrDaemon::processVerifyStartds",
                                 "Cannot start thread for processVerifyStartds.\n"};
const StartdOrder DrainOrder = {&RegMgrDaemon::processConfirmDrainStartds, "RegMgrDaemon::processConfirmDrainStartds",
                                "Cannot start thread for processConfirmDrainStartds.\n"};

}  // namespace

int resourceManagerFilter(Machine* peer) {
    // Returning 1 refuses the command and 0 lets it through. A missing peer is refused without a
    // log line, as there is no name to print.
    if (peer == nullptr) return 1;
    if (isResourceManagerHost(peer->name())) return 0;
    dprintfx(D_ALWAYS, "%s is not a resource manager of the cluster.\n", peer->name().data());
    return 1;
}

void VerifyStartdsInboundTransaction::set_thread_control() { Thread::loseControl(); }

void VerifyStartdsInboundTransaction::do_command() {
    status_ = receiveStartdOrder(*stream, machine, VerifyOrder, "Resource Manager", __PRETTY_FUNCTION__);
}

void ConfirmStartdDrainInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ConfirmStartdDrainInboundTransaction::do_command() {
    status_ = receiveStartdOrder(*stream, machine, DrainOrder, "Resource Manager", __PRETTY_FUNCTION__);
}

void StartdVerifyAckInboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdVerifyAckInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    stream->decode();
    int count = -1;
    status_ = stream->route(count);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Cannot receive count of startd hosts.\n", fn);
        return;
    }
    // One name at a time: a count beyond the record ends at its end.
    for (int i = 0; i < count; ++i) {
        string name;
        status_ = stream->route(name);
        if (!status_) {
            dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", fn);
            return;
        }
        // Names are gathered before anything goes out. With a count of 3 and two names sent, the
        // third read fails and the handler returns with no acknowledgement and no startd
        // contacted; a count of 0 is acknowledged with an empty list.
        verified_startds.insert(name, name, 1);
    }
    status_ = send_ack(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Cannot send acknowledgement.\n", fn);
        return;
    }
    string names;
    for (auto& n : verified_startds) {
        QvMachine* m = QvMachine::get_machine(n._key.data());
        // A name without a machine is passed over and is absent from the logged list.
        if (m == nullptr) continue;
        m->queueStartd(new StartdVerifyAckOutboundTransaction(nullptr, 3));
        if (names.length() > 0) names += ", ";
        names += n._key;
    }
    dprintfx(D_DAEMON, "%s: Verification acknowledgements queued to: %s\n", fn, names.data());
}
