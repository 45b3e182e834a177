#pragma once
// The time stamp of the daemon's configuration as the startd reports it:
// seconds since the epoch and the microseconds within that second.
#include <atomic>

extern std::atomic<int> ConfigTimeStamp;
extern std::atomic<int> StartdMicroSecTime;

// Renews both from the time of day.
void CalculateTime(std::atomic<int>& seconds, std::atomic<int>& microseconds);
