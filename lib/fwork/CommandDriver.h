#pragma once
// The command-table handler of one inbound transaction class: makes the
// transaction for the request on the stream, counts it on the peer's
// counters, runs it unless its filter refuses, and lets it go.
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

template <class CMD>
class CommandDriver {
public:
    static int run(QvStream& stream, Machine* machine, void* parm) {
        CMD* t = new CMD(stream, machine);
        t->get_ref(nullptr);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref());
        t->setParm(parm);
        if (machine) machine->transactionCounter().incrData(TOTAL_IN_TRANSACTIONS);
        if (t->commandFilter()) {
            // Refused before it started: the transaction never took the
            // control token, so there is none to give up.
            dprintfx(D_CATALOG | D_FILTER, 30, 1, "%1$s: Filter prevented transaction from executing.\n",
                     dprintf_command());
        } else {
            while (!t->reExecute()) {
            }
            Thread::loseControl();
        }
        if (t->getStatus() == 0 && machine) machine->transactionCounter().incrData(FAILED_IN_TRANSACTIONS);
        int result = (t->getStatus() != 0 && stream.connection() != nullptr) ? 1 : 0;
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref() - 1);
        t->rel_ref(nullptr);
        return result;
    }
};
