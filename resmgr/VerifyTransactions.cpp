/*
 * Takes in the central manager's two startd orders. The filter decides by host name whether the
 * peer is the central manager, with 0 as the admitting answer. Both do_command methods share
 * receiveStartdOrder and differ only in the constant they pass, which pairs the daemon method to
 * run with its name and the message for a thread that cannot start.
 */
#include "resmgr/VerifyTransactions.h"

#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "resmgr/ResMgrDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/RefcountedHashtable.h"
#include "util/dprintf.h"

namespace {

const StartdOrder VerifyOrder = {&ResMgrDaemon::processVerifyStartds, "ResMgrDaemon::processVerifyStartds",
                           "Cannot start thread for processVerifyStartds.\n"};
const StartdOrder DrainOrder = {&ResMgrDaemon::processConfirmDrainStartds, "ResMgrDaemon::processConfirmDrainStartds",
                          "Cannot start thread for processConfirmDrainStartds.\n"};

}  // namespace

int centralManagerFilter(Machine* peer) {
    QvNetProcess* p = QvNetProcess::theQvNetProcess();
    if (p == nullptr || peer == nullptr) return 1;
    const string cm = p->centralManagerName();
    // The length test keeps an empty name, with no central manager known yet, from matching a
    // peer: the result is then 1.
    return cm.length() > 0 && Machine::nameCompare(peer->name().data(), cm.data()) == 0 ? 0 : 1;
}

void VerifyStartdsInboundTransaction::set_thread_control() { Thread::loseControl(); }

void VerifyStartdsInboundTransaction::do_command() {
    status_ = receiveStartdOrder(*stream, machine, VerifyOrder, "CM", __PRETTY_FUNCTION__);
}

void ConfirmStartdDrainInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ConfirmStartdDrainInboundTransaction::do_command() {
    status_ = receiveStartdOrder(*stream, machine, DrainOrder, "CM", __PRETTY_FUNCTION__);
}
