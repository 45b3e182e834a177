#include "job/HierarchicalFailureIn.h"

#include "config/QvMachine.h"
#include "job/HierarchicalCommunique.h"
#include "job/HierarchicalData.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

HierarchicalFailureIn::HierarchicalFailureIn(QvStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

HierarchicalFailureIn::~HierarchicalFailureIn() = default;

void HierarchicalFailureIn::do_command() {
    auto* hc = new HierarchicalCommunique(QV_XactIgnore, QV_XactIgnore, 0);
    hc->get_ref(nullptr);
    stream->decode();
    if (!hc->routeHeader(*stream) || !hc->routeFailures(*stream) || !hc->routePayload(*stream)) {
        dprintfx(D_ALWAYS, "%s: Unable to read a hierarchical failure report from %s.\n", dprintf_command(),
                 machine ? machine->name().data() : "an unknown peer");
        status_ = 0;
        hc->rel_ref(nullptr);
        return;
    }
    if (!send_ack(1)) status_ = 0;
    HierarchicalData* payload = hc->data();
    payload->clearErrorMachines();
    for (int i = 0; i < hc->failedMachines().size(); ++i)
        payload->addErrorMachine(hc->failedMachines()[i], hc->failedCodes()[i]);
    payload->reportFailure(dynamic_cast<QvMachine*>(machine));
    hc->rel_ref(nullptr);
}
