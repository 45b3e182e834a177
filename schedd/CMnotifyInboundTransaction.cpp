/*
 * Reads the manager's name and passes it to the daemon, while the start and end hooks bracket the
 * command by turning the configuration lock to write mode and back to read.
 */
#include "schedd/CMnotifyInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

CMnotifyInboundTransaction::~CMnotifyInboundTransaction() = default;

void CMnotifyInboundTransaction::do_command() {
    stream->decode();
    status_ = stream->route(central_manager);
    if (!status_) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ CM_Notify\n");
    dprintfx(D_DAEMON, "CM_NOTIFY: Received new central manager %s.\n", central_manager.data());
    RkDaemon* d = RkDaemon::theRkDaemon;
    if (d == nullptr) return;
    // The change comes first, so that the update that follows goes to the new manager.
    d->cmChange(string(central_manager));
    d->updateCentralManager();
}

void CMnotifyInboundTransaction::log_trans_start() {
    lock_.toWrite(__PRETTY_FUNCTION__);
    TransAction::log_trans_start();
}

void CMnotifyInboundTransaction::log_trans_end() {
    lock_.toRead(__PRETTY_FUNCTION__);
    TransAction::log_trans_end();
}
