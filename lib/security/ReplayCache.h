#pragma once
// What a receiver remembers of the datagrams and credentials it accepted:
// each key until the moment its message stops passing the time check, so
// whatever could still pass is refused the second time.
#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

class ReplayCache {
public:
    using Key = std::array<unsigned char, 16>;

    // True when key is new (it is then remembered until expires); false
    // when it was seen before. Entries whose expiry has passed are dropped.
    bool admit(const Key& key, time_t expires, time_t now);
    size_t size() const;

private:
    void prune(time_t now);

    mutable std::mutex m;
    std::set<Key> seen;
    std::multimap<time_t, Key> byExpiry;
};
