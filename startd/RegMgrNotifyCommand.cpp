#include "startd/RegMgrNotifyCommand.h"

#include "sdo/stream/QvStream.h"
#include "startd/CentralRoleNotice.h"
#include "util/dprintf.h"

RegMgrNotifyCommand::~RegMgrNotifyCommand() = default;

void RegMgrNotifyCommand::do_command() {
    stream->decode();
    string name;
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Can't receive region manager name from master.\n");
        status_ = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(D_COMMAND, "@@@ REGION_MGR Notification from %s\n", name.data());
    dprintfx(D_DAEMON, "REGION_MGR_NOTIFY: Received new region manager %s.\n", name.data());
    CentralRoleNotice::apply(CentralRoleNotice::REGMGR, name, remoteVersion());
}
