/*
 * Passes the event on to the startd object, if there is one, between two log lines; nothing is
 * read or answered.
 */
#include "startd/XEventCommand.h"

#include "startd/Startd.h"
#include "util/dprintf.h"

XEventCommand::~XEventCommand() = default;

void XEventCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ XEvent\n");
    dprintfx(D_DAEMON, "X_EVENT_NOTIFICATION: Starting.\n");
    if (Startd* s = Startd::theStartd) s->xEvent();
    dprintfx(D_DAEMON, "X_EVENT_NOTIFICATION: Completed.\n");
}
