#include "schedd/DrainLocalScheddCommand.h"

#include "fwork/AllCommands.h"
#include "schedd/RkDaemon.h"

DrainLocalScheddCommand::DrainLocalScheddCommand(RkDaemon* daemon)
    : OutboundTransAction(DrainCmd, SockStream), d_(daemon) {}

DrainLocalScheddCommand::~DrainLocalScheddCommand() = default;

void DrainLocalScheddCommand::do_command() {
    if (RkDaemon* d = d_ != nullptr ? d_ : RkDaemon::theRkDaemon) d->drainCommand(true);
}

void DrainLocalScheddCommand::log_trans_start() {
    OutboundTransAction::log_trans_start();
    lock_.toWrite(__PRETTY_FUNCTION__);
}

void DrainLocalScheddCommand::log_trans_end() {
    lock_.toRead(__PRETTY_FUNCTION__);
    OutboundTransAction::log_trans_end();
}
