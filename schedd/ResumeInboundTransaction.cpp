/*
 * Passes a resume on to the process's daemon, if there is one, with lock_ switched to write after
 * the start log and back to read before the end log.
 */
#include "schedd/ResumeInboundTransaction.h"

#include "schedd/RkDaemon.h"

ResumeInboundTransaction::~ResumeInboundTransaction() = default;

void ResumeInboundTransaction::do_command() {
    if (RkDaemon* d = RkDaemon::theRkDaemon) d->resumeCommand();
}

void ResumeInboundTransaction::log_trans_start() {
    TransAction::log_trans_start();
    lock_.toWrite(__PRETTY_FUNCTION__);
}

void ResumeInboundTransaction::log_trans_end() {
    lock_.toRead(__PRETTY_FUNCTION__);
    TransAction::log_trans_end();
}
