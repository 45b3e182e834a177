#include "schedd/DrainLocalScheddCommand.h"

#include "fwork/AllCommands.h"
#include "schedd/RkDaemon.h"

DrainLocalScheddCommand::DrainLocalScheddCommand() : OutboundTransAction(DrainCmd, SockStream) {}

DrainLocalScheddCommand::~DrainLocalScheddCommand() = default;

void DrainLocalScheddCommand::do_command() {
    if (RkDaemon* d = RkDaemon::theRkDaemon) d->drainCommand(true);
}

void DrainLocalScheddCommand::log_trans_start() {
    OutboundTransAction::log_trans_start();
    lock_.toWrite(__PRETTY_FUNCTION__);
}

void DrainLocalScheddCommand::log_trans_end() {
    lock_.toRead(__PRETTY_FUNCTION__);
    OutboundTransAction::log_trans_end();
}
