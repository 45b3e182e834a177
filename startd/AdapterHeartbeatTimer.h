#pragma once
// The adapter heartbeat timer: once per interval of the map the region
// manager gave the startd, one datagram from the first address of each
// pair (a UDP socket bound to it, kept across ticks) to the second address
// and the map's port.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "thread/IntervalTimer.h"

class QvAdapterHeartbeat;

class AdapterHeartbeatTimer : public IntervalTimer {
public:
    ~AdapterHeartbeatTimer() override;
    void IntervalAction() override;

    void setMap(QvAdapterHeartbeat* map) {
        map_ = map;
        newMap();
    }
    QvAdapterHeartbeat* map() const { return map_.load(); }
    // The map's pairs changed: the sockets are made again at the next tick.
    void newMap() { new_map_ = true; }

private:
    void closeSockets();
    // A socket bound to address; -1 when it cannot be made.
    int socketFor(const std::string& address);

    std::atomic<QvAdapterHeartbeat*> map_{nullptr};
    std::atomic<bool> new_map_{false};
    std::mutex lock_;
    std::map<std::string, int> sockets_;
    // The pairs whose last send failed: logged once per episode.
    std::map<std::string, bool> failing_;
};
