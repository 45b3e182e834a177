/*
 * Turns a failed attempt into the answer DEQUEUE, RETRY or REMOVE. The counters belong to the
 * caller and are changed in place, so they must live on between attempts.
 */
#include "startd/StartdReInit.h"

#include "fwork/OutboundTransAction.h"
#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

int StartdReInit::never() { return OutboundTransAction::DEQUEUE; }

int StartdReInit::bounded(int& retry_count, int retry_max, const char* who) {
    if (Startd::theStartd != nullptr && Startd::theStartd->shutting_down.load()) return OutboundTransAction::DEQUEUE;
    ++retry_count;
    dprintfx(D_ALWAYS, "%s: retry count is %d.\n", who, retry_count);
    // With retry_max 3, the calls that raise the count to 1, 2 and 3 answer RETRY and the fourth
    // answers DEQUEUE.
    return retry_count <= retry_max ? OutboundTransAction::RETRY : OutboundTransAction::DEQUEUE;
}

int StartdReInit::countdown(int& retries_left) {
    return retries_left-- > 0 ? OutboundTransAction::RETRY : OutboundTransAction::DEQUEUE;
}

int StartdReInit::giveUp(const std::function<void()>& recovery) {
    if (recovery) recovery();
    return OutboundTransAction::DEQUEUE;
}

int StartdReInit::handOver(const std::function<void()>& resend) {
    if (resend) resend();
    return OutboundTransAction::REMOVE;
}

int StartdReInit::always() { return OutboundTransAction::RETRY; }
