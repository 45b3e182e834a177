/*
 * Keeps the switch in one atomic, initially off, so threads can set and read it without a lock.
 */
#include "base_class/DBTrace.h"

#include <atomic>

namespace {
std::atomic<int> g_trace{0};
}

void dbtrace_config(int on) {
    g_trace.store(on != 0 ? 1 : 0);
}

int dbtrace_enabled() {
    return g_trace.load();
}
