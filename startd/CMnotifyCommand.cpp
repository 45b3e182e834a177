#include "startd/CMnotifyCommand.h"

#include "sdo/stream/QvStream.h"
#include "startd/CentralRoleNotice.h"
#include "util/dprintf.h"

CMnotifyCommand::~CMnotifyCommand() = default;

void CMnotifyCommand::do_command() {
    stream->decode();
    string name;
    if (!stream->route(name)) {
        dprintfx(0x1, "CM_NOTIFY: Can't receive CM name from master.\n");
        status_ = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(0x20000000000ULL, "@@@ CMnotifyStartd cm %s\n", name.data());
    dprintfx(0x100000ULL, "CM_NOTIFY: Received new central manager %s.\n", name.data());
    CentralRoleNotice::apply(CentralRoleNotice::CM, name, remoteVersion());
}
