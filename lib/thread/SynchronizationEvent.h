#pragma once
// Anything that can be posted: semaphores, events, interval timers. Timers and
// child processes post the one they were given when they expire or end.
class SynchronizationEvent {
public:
    SynchronizationEvent() = default;
    SynchronizationEvent(const SynchronizationEvent&) = delete;
    SynchronizationEvent& operator=(const SynchronizationEvent&) = delete;
    virtual ~SynchronizationEvent() = default;

    virtual void post_ready() = 0;
};
