/*
 * Sends the master a record without fields: the constructor sets the route, and do_command writes
 * only the end of record, whose result becomes the status.
 */
#include "resmgr/RESDnotifyTxOut.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"

RESDnotifyTxOut::RESDnotifyTxOut() : OutboundTransAction(RESDnotifyCmd, SockStream) {
    origin(QV_XactResd);
    destination(QV_XactMaster);
}

RESDnotifyTxOut::~RESDnotifyTxOut() = default;

void RESDnotifyTxOut::set_thread_control() { Thread::loseControl(); }

void RESDnotifyTxOut::do_command() {
    stream->encode();
    status_ = stream->endofrecord(TRUE);
}
