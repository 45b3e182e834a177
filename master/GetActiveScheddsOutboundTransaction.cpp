#include "master/GetActiveScheddsOutboundTransaction.h"

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "master/Master.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/SimpleVector.h"
#include "util/dprintf.h"

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction()
    : OutboundTransAction(GetActiveScheddsCmd, SockStream) {
    origin(QV_XactMaster);
    destination(QV_XactResd);
}

GetActiveScheddsOutboundTransaction::~GetActiveScheddsOutboundTransaction() = default;

void GetActiveScheddsOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
        status_ = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
    stream->decode();
    // Each machine found holds a reference until the list has taken its own.
    SimpleVector<QvMachine*> found(0, 16);
    bool ended = false;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(*stream, e) || e == nullptr) break;
        const QV_Type type = e->type();
        if (type == QV_IntegerType) {
            Element::discard(e);
            status_ = stream->skiprecord() ? 1 : 0;
            ended = true;
            break;
        }
        if (type != QV_StringType) {
            Element::discard(e);
            break;
        }
        String name;
        e->to_string(name);
        Element::discard(e);
        // A name this master does not know is left out.
        if (QvMachine* m = QvMachine::find_machine(name.data())) found.insert(m);
    }
    if (!ended) {
        dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
        status_ = 0;
    } else if (found.size() > 0 && Master::theMaster != nullptr) {
        // Installed before the line, so that a reader of the line finds it.
        Master::theMaster->setActiveSchedds(found);
        dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n", found.size());
    }
    for (int i = 0; i < found.size(); ++i) found[i]->rel_ref(__PRETTY_FUNCTION__);
}

int GetActiveScheddsOutboundTransaction::reInit(int) { return DEQUEUE; }

void GetActiveScheddsOutboundTransaction::set_thread_control() { Thread::loseControl(); }
