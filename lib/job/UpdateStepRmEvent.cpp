/*
 * Implements the step-changed event, which keeps its step alive through a counted reference and
 * routes that step as its only field.
 */
#include "job/UpdateStepRmEvent.h"

#include "job/Step.h"

UpdateStepRmEvent::UpdateStepRmEvent() : RmEvent(QVR_JOB_STEP_UPDATE_EVENT) {}

UpdateStepRmEvent::~UpdateStepRmEvent() {
    if (_step) _step->rel_ref(__PRETTY_FUNCTION__);
}

void UpdateStepRmEvent::step(Step* s) {
    if (s == _step) return;
    if (s) s->get_ref("void UpdateStepRmEvent::step(Step*)");
    Step* old = _step;
    _step = s;
    if (old) old->rel_ref("void UpdateStepRmEvent::step(Step*)");
}

Context* UpdateStepRmEvent::createNew() { return new UpdateStepRmEvent(); }

int UpdateStepRmEvent::routeFields(QvStream& s) {
    Step* got = nullptr;
    if (!routeObject<Step>(s, _step, got)) return 0;
    // When no step comes back, the one already held stays in place.
    if (got != nullptr) step(got);
    return 1;
}
