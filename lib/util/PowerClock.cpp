/*
 * Holds two replaceable functions and falls back to time and ::sleep while they are null.
 */
#include "util/PowerClock.h"

#include <unistd.h>

#include <atomic>

namespace {
std::atomic<time_t (*)()> g_now{nullptr};
std::atomic<void (*)(int)> g_sleep{nullptr};
}  // namespace

time_t PowerClock::now() {
    // Loaded once, so the pointer tested is the one called.
    if (time_t (*f)() = g_now.load()) return f();
    return time(nullptr);
}

void PowerClock::sleep(int seconds) {
    if (void (*f)(int) = g_sleep.load()) return f(seconds);
    // A negative count would turn into a huge unsigned one.
    if (seconds > 0) ::sleep(static_cast<unsigned>(seconds));
}

bool PowerClock::sleepIsSet() { return g_sleep.load() != nullptr; }

void PowerClock::set(time_t (*now_fn)(), void (*sleep_fn)(int)) {
    g_now.store(now_fn);
    g_sleep.store(sleep_fn);
}
