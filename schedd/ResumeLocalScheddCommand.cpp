/*
 * Runs the daemon's resume from a queued transaction without touching a stream. The lock goes to
 * write mode before the command and back to read after it, through the start and end log hooks.
 */
#include "schedd/ResumeLocalScheddCommand.h"

#include "fwork/AllCommands.h"
#include "schedd/RkDaemon.h"

ResumeLocalScheddCommand::ResumeLocalScheddCommand(RkDaemon* daemon)
    : OutboundTransAction(ResumeCmd, SockStream), d_(daemon) {}

ResumeLocalScheddCommand::~ResumeLocalScheddCommand() = default;

void ResumeLocalScheddCommand::do_command() {
    if (RkDaemon* d = d_ != nullptr ? d_ : RkDaemon::theRkDaemon) d->resumeCommand();
}

void ResumeLocalScheddCommand::log_trans_start() {
    OutboundTransAction::log_trans_start();
    lock_.toWrite(__PRETTY_FUNCTION__);
}

void ResumeLocalScheddCommand::log_trans_end() {
    lock_.toRead(__PRETTY_FUNCTION__);
    OutboundTransAction::log_trans_end();
}
