/*
 * The transaction itself reads and answers nothing: it passes its stream to the daemon's
 * makeReservationCommand, and returns silently when the process is not an RkDaemon.
 */
#include "schedd/MakeReservationInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

MakeReservationInboundTransaction::~MakeReservationInboundTransaction() = default;

void MakeReservationInboundTransaction::set_thread_control() { Thread::loseControl(); }

void MakeReservationInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ MakeReservationCmd\n");
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d == nullptr) return;
    d->makeReservationCommand(*stream);
}
