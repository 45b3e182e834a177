#include "master/MasterProtocolReset.h"

#include "master/Master.h"
#include "util/dprintf.h"

MasterProtocolResetCommand::~MasterProtocolResetCommand() = default;

void MasterProtocolResetCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ ProtocolReset\n");
    InProtocolResetCommand::do_command();
    // A request that could not be read is not passed on.
    if (status_ == 0) return;
    Master* m = Master::theMaster;
    if (m == nullptr) return;
    string host = hostName();
    m->reset_protocol(host, protocolVersion());
}
