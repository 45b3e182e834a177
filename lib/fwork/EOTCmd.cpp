#include "fwork/EOTCmd.h"

#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"

void EOTCmd::set_thread_control() { Thread::loseControl(); }

void EOTCmd::do_command() {
    if (stream == nullptr) return;
    stream->encode();
    if (!stream->endofrecord(TRUE)) status_ = 0;
}
