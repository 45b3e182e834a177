/*
 * Takes one gettimeofday reading and stores its seconds and microseconds in the caller's two
 * atomics, one after the other.
 */
#include "util/CalculateTime.h"

#include <sys/time.h>

std::atomic<int> ConfigTimeStamp{0};
std::atomic<int> StartdMicroSecTime{0};

void CalculateTime(std::atomic<int>& seconds, std::atomic<int>& microseconds) {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    seconds = static_cast<int>(tv.tv_sec);
    microseconds = static_cast<int>(tv.tv_usec);
}
