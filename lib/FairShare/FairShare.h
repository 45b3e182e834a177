#pragma once
// The process's fair-share settings.
#include <atomic>

class FairShare {
public:
    // Fair-share scheduling is on in this process.
    static std::atomic<bool> isOn;
    // FAIR_SHARE_INTERVAL, as the central manager last confirmed it.
    static std::atomic<int> fair_share_interval;
    // The display names of the central manager's orders, by order number.
    static const char* const fair_share_orders[2];
    static const char* orderName(int order);
};
