/*
 * Reads a region name from the peer and answers with one record: a count, that many node names,
 * then as many power state codes. The peer's version and the daemon's S3 flag are checked before
 * the name is read. The daemon fills both lists, and status_ carries the outcome.
 */
#include "resmgr/GetPowerStateInboundTransaction.h"

#include "fwork/Machine.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

void GetPowerStateInboundTransaction::set_thread_control() { Thread::loseControl(); }

void GetPowerStateInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    const char* peer = machine != nullptr ? machine->name().data() : "";
    dprintfx(D_FULLDEBUG, "GetPowerStateInboundTransaction: recv power state request from %s.\n", peer);
    if (StubRequests::peerVersion(machine) < 230) return;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr || !d->_s3_support) {
        dprintfx(D_FULLDEBUG, "GetPowerStateInboundTransaction: S3 function is disabled.\n");
        status_ = StubRequests::skipRequest(*stream);
        return;
    }
    string region;
    if (!stream->route(region)) {
        dprintfx(D_ALWAYS, "GetPowerStateInboundTransaction: Cannot receive region name from %s\n", peer);
        stream->skiprecord();
        status_ = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(D_FULLDEBUG, "GetPowerStateInboundTransaction: Update regmgr %s (%s) with power states.\n", peer,
             region.data());
    Vector<string> names(0, 5);
    Vector<int> states(0, 5);
    d->fill_node_ps_list(region, names, states);
    stream->encode();
    int n = names.size();
    // Starts as failure so that each early return below reports one; only the closing endofrecord
    // can replace it.
    status_ = 0;
    if (!stream->route(n)) {
        dprintfx(D_ALWAYS, "%s: Error sending host list size. \n", fn);
        return;
    }
    for (int i = 0; i < n; ++i) {
        dprintfx(D_FULLDEBUG, "[EA]: node = %s, state = %d\n", names[i].data(), i < states.size() ? states[i] : 0);
        if (!stream->route(names[i])) {
            dprintfx(D_ALWAYS, "%s: Error sending host list. \n", fn);
            return;
        }
    }
    for (int i = 0; i < n; ++i) {
        // Codes go out in a second pass, matched to the names by position. A short states list is
        // padded with 0: with 3 names and 2 states the third code is 0, so the one count holds for
        // both lists.
        int code = i < states.size() ? states[i] : 0;
        if (!stream->route(code)) {
            dprintfx(D_ALWAYS, "%s: Error sending power state. \n", fn);
            return;
        }
    }
    status_ = stream->endofrecord(TRUE);
    dprintfx(D_FULLDEBUG, "GetPowerStateInboundTransaction: leave, host list size = %d\n", n);
}
