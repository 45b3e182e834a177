/*
 * Changes the count under ref_lock and triggers destruction at zero.
 */
#include "util/RefCount.h"

#include <cstdlib>

int RefCount::get_ref(const char*) {
    std::lock_guard<std::mutex> g(ref_lock);
    int n = ref_count.load(std::memory_order_relaxed) + 1;
    ref_count.store(n, std::memory_order_relaxed);
    return n;
}

int RefCount::rel_ref(const char*) {
    int n;
    {
        // The guard must end before lastReferenceGone, which may delete this object and its mutex.
        std::lock_guard<std::mutex> g(ref_lock);
        n = ref_count.load(std::memory_order_relaxed) - 1;
        ref_count.store(n, std::memory_order_relaxed);
    }
    if (n < 0) std::abort();  // unbalanced release
    if (n == 0) lastReferenceGone();
    return n;
}
