/*
 * Refuses a key seen before its expiry has passed; seen finds duplicates and byExpiry orders the
 * same keys for pruning, so both change together under m.
 */
#include "security/ReplayCache.h"

bool ReplayCache::admit(const Key& key, time_t expires, time_t now) {
    std::lock_guard<std::mutex> lk(m);
    prune(now);
    if (!seen.insert(key).second) return false;
    byExpiry.emplace(expires, key);
    return true;
}

size_t ReplayCache::size() const {
    std::lock_guard<std::mutex> lk(m);
    return seen.size();
}

void ReplayCache::prune(time_t now) {
    // With now = 100, expiry 99 goes and 100 stays.
    auto end = byExpiry.upper_bound(now - 1);  // expiry < now
    for (auto it = byExpiry.begin(); it != end; ++it) seen.erase(it->second);
    byExpiry.erase(byExpiry.begin(), end);
}
