/*
 * Keeps a per-thread pointer to the outermost live snapshot; nested ones leave it alone, so their
 * end clears nothing.
 */
#include "startd/LinuxTopologySnapshot.h"

namespace {
thread_local LinuxTopologySnapshot* g_current = nullptr;
}

LinuxTopologySnapshot::LinuxTopologySnapshot() : owner_(g_current == nullptr) {
    if (owner_) g_current = this;
}

LinuxTopologySnapshot::~LinuxTopologySnapshot() {
    if (owner_) g_current = nullptr;
}

LinuxTopologySnapshot* LinuxTopologySnapshot::current() { return g_current; }
