#include "startd/XEventCommand.h"

#include "startd/Startd.h"
#include "util/dprintf.h"

XEventCommand::~XEventCommand() = default;

void XEventCommand::do_command() {
    dprintfx(0x20000000000ULL, "@@@ XEvent\n");
    dprintfx(0x100000ULL, "X_EVENT_NOTIFICATION: Starting.\n");
    if (Startd* s = Startd::theStartd) s->xEvent();
    dprintfx(0x100000ULL, "X_EVENT_NOTIFICATION: Completed.\n");
}
