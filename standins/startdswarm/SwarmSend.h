#pragma once
// One report as a startd's queue sends it to the resource manager: a fresh
// connection leaving from the node's own address, the transaction header
// with the security layer's handshake, the counted report bytes, the end of
// the transmission, and the daemon's close (which follows its reading of
// both records). Each stage is timed.
#include <chrono>
#include <string>
#include <vector>

#include "standins/startdswarm/SwarmNodes.h"

struct SwarmSendTimes {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start, connected, authenticated, sent, closed;
    bool ok = false;
};

// timeout: seconds any stage may wait; route: the header's route word.
bool sendSwarmReport(const std::string& host, int port, const std::string& from,
                     const std::vector<unsigned char>& report, int timeout, SwarmSendTimes& t,
                     RouteFlag_t route = SwarmNodes::routeWord());
