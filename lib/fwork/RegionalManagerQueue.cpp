/*
 * Keeps the time of the last successful attempt and, after a failed one, reports the silence since
 * then to the process.
 */
#include "fwork/RegionalManagerQueue.h"

#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvNetProcess.h"

time_t (*RegionalManagerQueue::clock)() = [] { return ::time(nullptr); };

RegionalManagerQueue::RegionalManagerQueue(const char* service, int port, SocketFamily family, int tolerance)
    : MachineStreamQueue(service, port, family, tolerance), last_answer_(clock()) {}

RegionalManagerQueue::~RegionalManagerQueue() = default;

void RegionalManagerQueue::attemptSucceeded(OutboundTransAction*) { last_answer_ = clock(); }

void RegionalManagerQueue::attemptFailed(OutboundTransAction* t) {
    QvNetProcess* p = QvNetProcess::theQvNetProcess();
    Machine* m = t ? t->peerMachine() : nullptr;
    if (p == nullptr || m == nullptr) return;
    // An answer at 1000 and a failure at 1090 report 90; last_answer_ stays put, so later failures
    // report longer silences.
    p->regmgrRecovery(m->name(), static_cast<int>(clock() - last_answer_.load()));
}
