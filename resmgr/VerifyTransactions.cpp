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

// How 50 and 268 differ: the thread that passes the order on.
struct Order {
    void (*body)(void*);
    const char* thread_name;
    const char* start_failed;
};

const Order VerifyOrder = {&ResMgrDaemon::processVerifyStartds, "ResMgrDaemon::processVerifyStartds",
                           "Cannot start thread for processVerifyStartds.\n"};
const Order DrainOrder = {&ResMgrDaemon::processConfirmDrainStartds, "ResMgrDaemon::processConfirmDrainStartds",
                          "Cannot start thread for processConfirmDrainStartds.\n"};

// Reads the list and starts the order's thread with a reference of its own
// on the table; the status of the last stream step.
int receiveOrder(QvStream& s, Machine* peer, const Order& order, const char* fn) {
    s.decode();
    int count = -1;
    if (!s.route(count)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive host list count from %s.\n", fn,
                 peer != nullptr ? peer->name().data() : "an unknown peer");
        return 0;
    }
    if (count < 1) return 1;
    auto* hosts = new RefcountedHashtable(19, 0.75f);
    hosts->get_ref(fn);
    dprintfx(D_FULLDEBUG, "%s: Receiving %d startd names from CM.\n", fn, count);
    const bool listing = dprintf_flag_is_set(D_FULLDEBUG) != 0;
    string text;
    int status = 1;
    // One name at a time: a count beyond the record ends at its end.
    for (int i = 0; i < count; ++i) {
        string name;
        if (!s.route(name)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", fn);
            status = 0;
            break;
        }
        hosts->add(name);
        if (listing) {
            if (i > 0) text += ", ";
            text += name;
        }
    }
    if (status) {
        dprintfx(D_FULLDEBUG, "%s: Received list of startd names from CM: %s\n", fn, text.data());
        hosts->get_ref(fn);
        if (Thread::start(Thread::default_attrs, order.body, hosts, Thread::NO_CONFIG_LOCK_AT_STARTUP,
                          order.thread_name) < 0) {
            dprintfx(D_ALWAYS, "%s", order.start_failed);
            hosts->rel_ref(fn);
        }
    }
    hosts->rel_ref(fn);
    return status;
}

}  // namespace

int centralManagerFilter(Machine* peer) {
    QvNetProcess* p = QvNetProcess::theQvNetProcess();
    if (p == nullptr || peer == nullptr) return 1;
    const string cm = p->centralManagerName();
    return cm.length() > 0 && Machine::nameCompare(peer->name().data(), cm.data()) == 0 ? 0 : 1;
}

void VerifyStartdsInboundTransaction::set_thread_control() { Thread::loseControl(); }

void VerifyStartdsInboundTransaction::do_command() {
    status_ = receiveOrder(*stream, machine, VerifyOrder, __PRETTY_FUNCTION__);
}

void ConfirmStartdDrainInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ConfirmStartdDrainInboundTransaction::do_command() {
    status_ = receiveOrder(*stream, machine, DrainOrder, __PRETTY_FUNCTION__);
}
