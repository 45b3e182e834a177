/*
 * Reads the new central manager's host name and passes it to CentralRoleNotice, which does the
 * switch.
 */
#include "startd/CMnotifyCommand.h"

#include "sdo/stream/QvStream.h"
#include "startd/CentralRoleNotice.h"
#include "util/dprintf.h"

CMnotifyCommand::~CMnotifyCommand() = default;

void CMnotifyCommand::do_command() {
    stream->decode();
    string name;
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
        status_ = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(D_COMMAND, "@@@ CMnotifyStartd cm %s\n", name.data());
    dprintfx(D_DAEMON, "CM_NOTIFY: Received new central manager %s.\n", name.data());
    // For the CM kind, apply does not look at the version; it matters only for the other two
    // roles.
    CentralRoleNotice::apply(CentralRoleNotice::CM, name, remoteVersion());
}
