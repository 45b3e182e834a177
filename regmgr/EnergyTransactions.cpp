#include "regmgr/EnergyTransactions.h"

#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/String.h"
#include "util/dprintf.h"

void GetEnergyCoEfficientsCommand::set_thread_control() { Thread::loseControl(); }

void GetEnergyCoEfficientsCommand::do_command() { status_ = send_ack(-1); }

void SendPowerModeCmdInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendPowerModeCmdInboundTransaction::do_command() {
    if (remoteVersion() <= 229) return;
    string host;
    stream->decode();
    status_ = stream->route(host);
    if (!status_) dprintfx(D_ALWAYS, "%s: Cannot receive the host name.\n", __PRETTY_FUNCTION__);
}
