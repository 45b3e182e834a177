/*
 * Receives the name of a new resource manager and passes it to the daemon. If the name cannot be
 * read, status_ is 0 and the daemon keeps its present manager.
 */
#include "schedd/RESDnotifyInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

RESDnotifyInboundTransaction::~RESDnotifyInboundTransaction() = default;

void RESDnotifyInboundTransaction::do_command() {
    stream->decode();
    status_ = stream->route(resource_manager);
    if (!status_) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Cannot receive Resource Manager name from master.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ RESD_Notify\n");
    dprintfx(D_DAEMON, "RESD_NOTIFY: Received new resource manager %s.\n", resource_manager.data());
    RkDaemon* d = RkDaemon::theRkDaemon;
    if (d == nullptr) return;
    // The change comes first, so that the update after it goes to the new manager.
    d->resdChange(string(resource_manager));
    d->updateResourceManager();
}

void RESDnotifyInboundTransaction::log_trans_start() {
    // The write lock is taken before the start is logged; log_trans_end goes back to the read lock
    // first.
    lock_.toWrite(__PRETTY_FUNCTION__);
    TransAction::log_trans_start();
}

void RESDnotifyInboundTransaction::log_trans_end() {
    lock_.toRead(__PRETTY_FUNCTION__);
    TransAction::log_trans_end();
}
