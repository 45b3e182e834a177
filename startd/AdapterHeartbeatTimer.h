#pragma once
// The adapter heartbeat timer: holds the map the region manager gave the
// startd. Sending the heartbeat datagrams comes with the map's content; the
// action does nothing yet.
#include <atomic>

#include "thread/IntervalTimer.h"

class QvAdapterHeartbeat;

class AdapterHeartbeatTimer : public IntervalTimer {
public:
    ~AdapterHeartbeatTimer() override;
    void IntervalAction() override;

    void setMap(QvAdapterHeartbeat* map) { map_ = map; }
    QvAdapterHeartbeat* map() const { return map_.load(); }

private:
    std::atomic<QvAdapterHeartbeat*> map_{nullptr};
};
