#include "resmgr/ScheddResetCommand.h"

#include "resmgr/StubRequests.h"

void ScheddResetCommand::do_command() {
    StubRequests::logCommand("ScheddReset", machine);
    status_ = StubRequests::skipRequest(*stream);
}
