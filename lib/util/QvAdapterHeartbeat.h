#pragma once
// The adapter heartbeat map the region manager hands a startd. It holds no
// entries yet: only its interval and the lock the heartbeat code takes
// around it (traced as "qvadapterheartbeat in <caller>").
#include <shared_mutex>

class QvAdapterHeartbeat {
public:
    QvAdapterHeartbeat() = default;
    QvAdapterHeartbeat(const QvAdapterHeartbeat&) = delete;
    QvAdapterHeartbeat& operator=(const QvAdapterHeartbeat&) = delete;

    void readLock(const char* caller);
    void writeLock(const char* caller);
    void unLock(const char* caller);

    // Seconds between heartbeats.
    int interval() const { return interval_; }
    void interval(int s) { interval_ = s; }
    void clearEntries() {}
    int entryCount() const { return 0; }

private:
    std::shared_mutex lock_;
    // Whether the hold is shared, for unLock.
    thread_local static bool shared_hold_;
    int interval_ = 0;
};
