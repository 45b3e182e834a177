/*
 * Sends the starter an empty record as the order to complete its step, and the result of that send
 * becomes the status. No reply is read.
 */
#include "startd/CompleteJobOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(CompleteJobCmd, SockStream, s) {}

CompleteJobOutboundTransaction::~CompleteJobOutboundTransaction() = default;

void CompleteJobOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

// Does not try again: the step is terminated through the starter table by its id, and the
// transaction leaves the queue.
int CompleteJobOutboundTransaction::reInit(int) {
    if (Startd::theStartd != nullptr && step != nullptr) {
        string id = step->id();
        Startd::theStartd->Starters.terminate_job(0, id, nullptr);
    }
    return DEQUEUE;
}
