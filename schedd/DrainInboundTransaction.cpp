#include "schedd/DrainInboundTransaction.h"

#include "schedd/RkDaemon.h"

DrainInboundTransaction::~DrainInboundTransaction() = default;

void DrainInboundTransaction::do_command() {
    if (RkDaemon* d = RkDaemon::theRkDaemon) d->drainCommand(false);
}

void DrainInboundTransaction::log_trans_start() {
    TransAction::log_trans_start();
    lock_.toWrite(__PRETTY_FUNCTION__);
}

void DrainInboundTransaction::log_trans_end() {
    lock_.toRead(__PRETTY_FUNCTION__);
    TransAction::log_trans_end();
}
