#include "job/HierarchicalMessageIn.h"

#include "fwork/Machine.h"
#include "job/HierarchicalCommunique.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

HierarchicalMessageIn::HierarchicalMessageIn(QvStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

HierarchicalMessageIn::~HierarchicalMessageIn() = default;

void HierarchicalMessageIn::do_command() {
    auto* hc = new HierarchicalCommunique(QV_XactIgnore, QV_XactIgnore, 0);
    hc->get_ref(nullptr);
    stream->decode();
    if (!hc->routeHeader(*stream) || !hc->routeTree(*stream) || !hc->routePayload(*stream)) {
        dprintfx(D_ALWAYS, "%s: Unable to read a hierarchical communique from %s.\n", dprintf_command(),
                 machine ? machine->name().data() : "an unknown peer");
        status_ = 0;
        hc->rel_ref(nullptr);
        return;
    }
    // Without the acknowledgement the sender reports this node; it must not
    // get the payload as well.
    if (!send_ack(1)) {
        status_ = 0;
        hc->rel_ref(nullptr);
        return;
    }
    hc->process();
    hc->rel_ref(nullptr);
}
