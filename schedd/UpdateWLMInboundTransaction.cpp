/*
 * Receives a step id, a resource type and a value, then forwards them as one hierarchical command
 * to the machines of that step. The step must be known to this daemon; otherwise the request ends
 * with a log line.
 */
#include "schedd/UpdateWLMInboundTransaction.h"

#include "fwork/AllCommands.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

UpdateWLMInboundTransaction::~UpdateWLMInboundTransaction() = default;

void UpdateWLMInboundTransaction::do_command() {
    static const char* const fn = "virtual void UpdateWLMInboundTransaction::do_command()";
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    stream->decode();
    if (!stream->route(_step_id) || _step_id.length() == 0) {
        dprintfx(D_ALWAYS, "%s: Unable to receive the step id.\n", fn);
        return;
    }
    stream->route(_res_type);
    stream->route(_res_val);
    dprintfx(D_ALWAYS, "%s: Get step id %s.\n", fn, _step_id.c_str());
    if (d == nullptr) return;
    ScheddStep* ss = d->findStep(_step_id, "UpdateWLMCmd->step");
    if (ss == nullptr) {
        // Nothing to pass the change to.
        dprintfx(D_ALWAYS, "%s: Unable to find step %s.\n", fn, _step_id.c_str());
        return;
    }
    RkStep* step = ss->step();
    // This reference is held across the send and dropped by rel_ref() below, so hc stays valid
    // while destinations are added.
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(fn);
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link)) {
        hc->addDestination(m->name());
        dprintfx(D_HIERARCHY, "UpdateWLM: %s: Added destination machine %s for step %s.\n", fn, m->name().c_str(),
                 _step_id.c_str());
    }
    // Type 0 sends the value 0, whatever was received: type 0 with value 500 goes out as 0, type 2
    // with 500 as 500.
    d->sendHierJobCmd(hc, _step_id, UpdateWLMCmd, nullptr, 0, false, nullptr, nullptr, nullptr, _res_type,
                      _res_type != 0 ? _res_val : 0, nullptr);
    hc->rel_ref(fn);
    // Pairs with findStep() above, under the same label.
    ss->rel_stepRef("UpdateWLMCmd->step");
}
