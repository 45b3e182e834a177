/*
 * Carries out an order of the central manager on the schedd's fair-share table and answers it with
 * an acknowledgement, 0 or -1. commandFilter decides by the sending machine whether the order is
 * accepted; do_command then reads the order number and, for a restore, the table that follows it.
 * The new table is built apart from the schedd's own one, which is touched only after the whole
 * has been decoded.
 */
#include "schedd/FairShareOrderInboundTransaction.h"

#include <memory>

#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "fwork/Machine.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }
}  // namespace

// Returns 0 for the central manager and 1 for another sender, or when the process is not an
// RkDaemon.
int FairShareOrderInboundTransaction::commandFilter() {
    RkDaemon* d = theDaemon();
    return d != nullptr && d->isCentralManager(machine) ? 0 : 1;
}

void FairShareOrderInboundTransaction::do_command() {
    const char* fn = "virtual void FairShareOrderInboundTransaction::do_command()";
    RkDaemon* d = theDaemon();
    stream->decode();
    if (!stream->route(fair_share_order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
        // The stream is still set to decode after the failed read; it has to be turned round
        // before the acknowledgement can be written.
        stream->encode();
        status_ = send_ack(-1);
        return;
    }
    const char* name = FairShare::orderName(fair_share_order);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, name);
    dprintfx(D_COMMAND, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, name);
    int ack = 0;
    FairShareHashtable* own = d != nullptr ? d->globalScheddFairShareHashtable() : nullptr;
    if (fair_share_order == 1) {
        string tableName;
        const int rc = stream->route(tableName) ? 1 : 0;
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
                 tableName.c_str(), rc);
        std::unique_ptr<FairShareHashtable> restored(new FairShareHashtable(tableName.c_str()));
        // A table that does not decode in full would replace good data
        // with part of it: keep the old table and say so.
        if (restored->route(*stream) && own != nullptr) {
            // Clearing and refilling is one call on the schedd's own table; restored stays owned
            // by the unique_ptr and is deleted at the end of the block.
            own->clear_db_and_add(restored.get(), fn);
        } else {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: The table %s from the CM could not be read; the table is kept.\n",
                     fn, tableName.c_str());
            ack = -1;
        }
    } else if (fair_share_order == 0 && own != nullptr) {
        own->clear_db(fn);
    }
    stream->encode();
    // status_ tells whether the acknowledgement went out, not whether the order succeeded: an ack
    // of -1 that is sent is still a completed transaction.
    if (!(status_ = send_ack(ack)))
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, ack);
}
