#pragma once
// The clock of the resource manager's power code: the time of policy windows
// and the one-second waits for woken nodes. Tests set a clock of their own to
// run windows at a fixed time without waiting; the framework's timers and
// queues keep the real clock.
#include <ctime>

namespace PowerClock {
// The current time (time(nullptr) unless a test set another).
time_t now();
// Waits the seconds (sleep unless a test set another).
void sleep(int seconds);
// Whether a test set the sleep (waits that the daemon's end cuts short use
// it only then).
bool sleepIsSet();
// Replaces the clock; null restores the real one.
void set(time_t (*now_fn)(), void (*sleep_fn)(int));
}  // namespace PowerClock
