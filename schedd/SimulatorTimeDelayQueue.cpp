#include "schedd/SimulatorTimeDelayQueue.h"

#include <climits>
#include <cstdint>

#include "job/StepVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/String.h"
#include "util/dprintf.h"

namespace {
constexpr const char* Label = "SimulatorTimeDelayQueue::process";
}  // namespace

int stepEndTimeCompare(void* a, void* b) {
    RkStep* x = dynamic_cast<RkStep*>(static_cast<Context*>(a));
    RkStep* y = dynamic_cast<RkStep*>(static_cast<Context*>(b));
    if (x == nullptr || y == nullptr) return 0;
    const int ex = SimulatorTimeDelayQueue::endOf(x), ey = SimulatorTimeDelayQueue::endOf(y);
    if (ex < ey) return -1;
    if (ex > ey) return 1;
    const int c = strcmpx(x->id().c_str(), y->id().c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

SimulatorTimeDelayQueue::SimulatorTimeDelayQueue(RkDaemon& daemon, compare_fn compare)
    : TimeDelayQueue(compare), daemon_(daemon) {}

SimulatorTimeDelayQueue::~SimulatorTimeDelayQueue() { clear(); }

void SimulatorTimeDelayQueue::clear() {
    update_interval(0);
    wait_till_inactive();
    // The steps still pretending to run give their references back.
    std::vector<Context*> left;
    scan([](Context* e, void* v, void*) { static_cast<std::vector<Context*>*>(v)->push_back(e); }, &left, nullptr);
    for (Context* e : left)
        if (dequeue(e)) e->rel_ref(Label);
}

int SimulatorTimeDelayQueue::endOf(RkStep* step) {
    const int64_t soft = step->getStepVars().wallClockLimit.soft;
    if (soft == -1) return INT_MAX;
    const int64_t end = static_cast<int64_t>(static_cast<int>(step->started())) + static_cast<int>(soft);
    if (end > INT_MAX) return INT_MAX;
    if (end < INT_MIN) return INT_MIN;
    return static_cast<int>(end);
}

int SimulatorTimeDelayQueue::get_timestamp(Context* step) {
    RkStep* s = dynamic_cast<RkStep*>(step);
    return s != nullptr ? endOf(s) : 0;
}

int SimulatorTimeDelayQueue::enqueueStep(RkStep* step) {
    step->get_ref(Label);
    if (enqueue(step)) return 1;
    step->rel_ref(Label);
    return 0;
}

int SimulatorTimeDelayQueue::dequeueStep(RkStep* step) {
    if (!dequeue(step)) return 0;
    step->rel_ref(Label);
    return 1;
}

int SimulatorTimeDelayQueue::process(Context* c) {
    RkStep* step = dynamic_cast<RkStep*>(c);
    // Ended earlier: its completion took it off.
    if (step == nullptr || !dequeue(c)) return 0;
    ScheddStep* ss = daemon_.findStep(step, Label);
    if (ss != nullptr) {
        ss->Lock(Label);
        dprintfx(D_ALWAYS, "Running in simulator mode; removing step %s.\n", step->id().c_str());
        step->removeDispatchData();
        daemon_.removeStep(ss, nullptr);
        ss->UnLock(Label);
        ss->rel_stepRef(Label);
    }
    step->rel_ref(Label);
    return 0;
}
