/*
 * Keeps one count per kind behind a single mutex, so several threads may add and read
 * concurrently.
 */
#include "fwork/TransActionCounter.h"

void TransActionCounter::incrData(countType kind) {
    if (kind < 0 || kind >= COUNT_TYPES) return;
    std::lock_guard<std::mutex> g(lock_);
    ++data_[kind];
}

long TransActionCounter::getData(countType kind) const {
    if (kind < 0 || kind >= COUNT_TYPES) return 0;
    std::lock_guard<std::mutex> g(lock_);
    return data_[kind];
}
