/*
 * Passes the command to the daemon's flushCommand, while the start hook turns the configuration
 * lock to write and the end hook turns it back to read, in mirror order around the base class's
 * hooks.
 */
#include "schedd/FlushInboundTransaction.h"

#include "schedd/RkDaemon.h"

FlushInboundTransaction::~FlushInboundTransaction() = default;

void FlushInboundTransaction::do_command() {
    if (RkDaemon* d = RkDaemon::theRkDaemon) d->flushCommand();
}

void FlushInboundTransaction::log_trans_start() {
    TransAction::log_trans_start();
    lock_.toWrite(__PRETTY_FUNCTION__);
}

void FlushInboundTransaction::log_trans_end() {
    lock_.toRead(__PRETTY_FUNCTION__);
    TransAction::log_trans_end();
}
