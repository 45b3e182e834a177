/*
 * Takes two parallel lists from the resource manager, machine names and protocol versions, and
 * stores the versions that differ from what the machine records hold. If at least one changed, it
 * wakes the threads waiting on startd_upd_cond. It then clears is_query_on_way under the same
 * mutex, so the waiters and this command agree on the state of the query.
 */
#include "schedd/ForwardStartdInfoInboundTransaction.h"

#include "fwork/Machine.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/Vector.h"
#include "util/dprintf.h"

namespace {
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }
}  // namespace

void ForwardStartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ForwardStartdInfoInboundTransaction::do_command() {
    const char* fn = "virtual void ForwardStartdInfoInboundTransaction::do_command()";
    const char* peer = machine != nullptr ? machine->name().c_str() : "";
    dprintfx(D_FULLDEBUG | D_DAEMON, "Got ForwardStartdInfoTransaction cmd\n");
    stream->decode();
    Vector<string> names(0, 5);
    Vector<int> versions(0, 5);
    // status_ follows the reads: a failed list leaves 0 and ends the command before a machine
    // record is touched.
    if (!(status_ = stream->route(names) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s: Error route mach_list from Resource Manager on %s.\n", fn, peer);
        return;
    }
    if (!(status_ = stream->route(versions) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s: Error route protocol_list from Resource Manager on %s.\n", fn, peer);
        return;
    }
    if (names.size() == 0) return;
    bool changed = false;
    for (int i = 0; i < names.size(); ++i) {
        const char* name = names[i].c_str();
        // The lists pair up by index. With 3 names and 2 versions the third name gets a null
        // machine and is skipped, so versions[i] is not read past its end.
        Machine* m = i < versions.size() ? Machine::get_machine(name) : nullptr;
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "%s: No protocol version or machine record for %s; skipped.\n", fn, name);
            continue;
        }
        const int known = m->getLastKnownVersion();
        if (known == versions[i]) {
            dprintfx(D_DAEMON, "%s, mach %s protocol version is not changed from last Tx: %d.\n", fn, name, known);
        } else {
            dprintfx(D_DAEMON, "%s, mach %s protocol version will be updated from %d to %d.\n", fn, name, known,
                     versions[i]);
            m->setVersion(versions[i]);
            // One wake-up after the loop serves the whole list, however many versions changed.
            changed = true;
        }
    }
    RkDaemon* d = theDaemon();
    if (d == nullptr) return;
    std::lock_guard<std::mutex> g(d->startd_upd_mtx);
    if (changed) {
        dprintfx(D_DAEMON, "%s, broadcast that some nodes protocol version received from resmgr.\n", fn);
        d->startd_upd_cond.notify_all();
    }
    // Cleared whether or not a version changed, since the answer to the query has come either way.
    d->is_query_on_way = 0;
}
