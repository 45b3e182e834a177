/*
 * Receives a list of job classes and has the local machine drain them. An undecodable or empty
 * list is logged and drains nothing. Each of these paths ends by skipping the rest of the record
 * and giving back the reference on parms.
 */
#include "startd/DrainClassInboundTransaction.h"

#include "api/common/CtlParms.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdMachine.h"
#include "util/dprintf.h"

DrainClassInboundTransaction::~DrainClassInboundTransaction() = default;

void DrainClassInboundTransaction::do_command() {
    auto* parms = new CtlParms(CMD_FROM_USER);
    parms->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_COMMAND, "@@@ DrainClass\n");
    stream->decode();
    Element* e = parms;
    if (!Element::route_decode(*stream, e) || e != parms) {
        // A decode may hand back an element other than parms; it is discarded here, while parms
        // goes through its own reference count.
        if (e != nullptr && e != parms) Element::discard(e);
        dprintfx(D_ALWAYS, "Startd: Cannot receive drain class parameters, command not executed.\n");
        status_ = 0;
    } else if (parms->arguments.size() == 0) {
        dprintfx(D_ALWAYS, "Startd: No drain class list specified, command not executed.\n");
    } else if (StartdMachine* m = StartdMachine::local()) {
        Vector<string> list = parms->arguments;
        m->drain_class(list);
    }
    stream->skiprecord();
    parms->rel_ref(__PRETTY_FUNCTION__);
}
