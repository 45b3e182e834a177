#include "startd/ResumeClassInboundTransaction.h"

#include "api/common/CtlParms.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdMachine.h"
#include "util/dprintf.h"

ResumeClassInboundTransaction::~ResumeClassInboundTransaction() = default;

void ResumeClassInboundTransaction::do_command() {
    auto* parms = new CtlParms(CMD_FROM_USER);
    parms->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_COMMAND, "@@@ ResumeClass\n");
    stream->decode();
    Element* e = parms;
    if (!Element::route_decode(*stream, e) || e != parms) {
        if (e != nullptr && e != parms) Element::discard(e);
        dprintfx(D_ALWAYS, "Startd: Cannot receive resume class parameters, command not executed.\n");
        status_ = 0;
    } else if (parms->arguments.size() == 0) {
        dprintfx(D_ALWAYS, "Startd: No resume class list specified, command not executed.\n");
    } else if (StartdMachine* m = StartdMachine::local()) {
        Vector<string> list = parms->arguments;
        m->resume_class(list);
    }
    stream->skiprecord();
    parms->rel_ref(__PRETTY_FUNCTION__);
}
