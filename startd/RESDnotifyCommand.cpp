#include "startd/RESDnotifyCommand.h"

#include "sdo/stream/QvStream.h"
#include "startd/CentralRoleNotice.h"
#include "util/dprintf.h"

RESDnotifyCommand::~RESDnotifyCommand() = default;

void RESDnotifyCommand::do_command() {
    stream->decode();
    string name;
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
        status_ = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(D_COMMAND, "@@@ RESDnotifyStartd resmgr %s\n", name.data());
    dprintfx(D_DAEMON, "RESD_NOTIFY: Received new resource manager %s.\n", name.data());
    CentralRoleNotice::apply(CentralRoleNotice::RESD, name, remoteVersion());
}
