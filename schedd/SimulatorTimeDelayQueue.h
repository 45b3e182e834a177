#pragma once
// Simulator mode: a started step pretends to run for its soft wall clock
// limit. The queue holds the pretended runs in the order of their ends and
// removes each step when its end has come. Entries are the daemon's steps;
// each holds one reference while queued.
#include "thread/TimeDelayQueue.h"

class RkDaemon;
class RkStep;

// -1 when a ends before b, 1 after; equal ends by the step ids as text.
int stepEndTimeCompare(void* a, void* b);

class SimulatorTimeDelayQueue : public TimeDelayQueue {
public:
    SimulatorTimeDelayQueue(RkDaemon& daemon, compare_fn compare);
    ~SimulatorTimeDelayQueue() override;

    void set_timestamp(Context*) override {}
    // Start plus soft limit, as 32-bit seconds; a soft limit of -1 never
    // falls due.
    int get_timestamp(Context* step) override;
    int process(Context* step) override;

    // The end of step's pretended run.
    static int endOf(RkStep* step);
    // With the queue's reference; 1 when queued.
    int enqueueStep(RkStep* step);
    // 1 when it was queued (its reference given back).
    int dequeueStep(RkStep* step);
    // Stops the queue and gives every step back.
    void clear();

private:
    RkDaemon& daemon_;
};
