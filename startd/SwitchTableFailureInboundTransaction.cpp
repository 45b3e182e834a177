/*
 * Reads an adapter name and a counted list of window ids, acknowledges them, then hands the ids to
 * the matching switch adapter under the machine's resource lock. The ack tells the starter only
 * that the report was read: an unknown name, or an adapter that is not a switch adapter, gets the
 * same 0 and changes nothing.
 */
#include "startd/SwitchTableFailureInboundTransaction.h"

#include <cerrno>

#include "config/QvAdapter.h"
#include "config/QvSwitchAdapter.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdMachine.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

SwitchTableFailureInboundTransaction::~SwitchTableFailureInboundTransaction() = default;

void SwitchTableFailureInboundTransaction::do_command() {
    static const char* fn = "virtual void SwitchTableFailureInboundTransaction::do_command()";
    dprintfx(D_COMMAND, "@@@ SwitchTableFailureCmd\n");
    stream->decode();
    // The name has its own length cap. The stream's former limit is put back whether or not the
    // read worked, so the cap does not reach later reads.
    const unsigned saved = stream->maxDecodeLength();
    stream->setMaxDecodeLength(MaxAdapterName);
    int ok = stream->route(adapter_name);
    stream->setMaxDecodeLength(saved);
    int count = 0;
    // The count is checked before it drives the loop: 0 and 4096 pass, -1 and 4097 fail the whole
    // report.
    if (ok) ok = stream->route(count) && count >= 0 && count <= MaxWindowIds;
    for (int i = 0; ok && i < count; ++i) {
        int id = 0;
        ok = stream->route(id);
        if (ok) bad_wids.push_back(id);
    }
    if (!ok) {
        dprintfx(D_ALWAYS,
                 "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. errno "
                 "= %d\n",
                 errno);
        status_ = 0;
        return;
    }
    std::string ids;
    for (int id : bad_wids) ids += std::to_string(id) + " ";
    dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", adapter_name.data(),
             ids.c_str());
    // Answered before the lock is taken, so the starter does not wait for it. If the ack fails,
    // the windows are still marked.
    status_ = send_ack(0);
    if (!status_) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", fn);
    StartdMachine* local = StartdMachine::local();
    if (local == nullptr) return;
    WRITE_LOCK(local->managed_resource_lock, fn);
    // The adapter of that name, also among an aggregate's managed ones.
    QvAdapter* found = nullptr;
    QvAdapterList::cursor_t c = nullptr;
    // An aggregate's managed adapters are searched only when its own name differs; the walk ends
    // at the first match.
    for (QvAdapter* a = local->getFirstAdapter(c); a != nullptr && found == nullptr; a = local->getNextAdapter(c)) {
        if (a->adapterName() == adapter_name) found = a;
        else if (auto* agg = a->isKindOf(QV_AggregateAdapterType) ? dynamic_cast<QvAggregateAdapter*>(a) : nullptr)
            found = agg->managedAdapters().find(adapter_name);
    }
    auto* sw = found != nullptr && found->isKindOf(QV_SwitchAdapterType) ? dynamic_cast<QvSwitchAdapter*>(found)
                                                                          : nullptr;
    if (sw != nullptr) {
        string msg;
        sw->switchTableFailure(bad_wids, msg);
        // The next report carries the adapters with their windows.
        local->setChangebit(QV_VarAdapterList);
    }
    RELEASE_LOCK(local->managed_resource_lock, fn);
}
