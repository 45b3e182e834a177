#pragma once
// The performance thresholds of the minimize-time policy: for each
// coefficient frequency from the default up, the run-time change (a fraction,
// zero or negative) a step must reach there. Read from the thresholds file;
// frequencies the file leaves out are interpolated over the coefficient
// frequencies, and extrapolated above the last one given.
//
// File: one entry a line, "<frequency KHz> <threshold percent>" (blank or
// tab between), "#" starts a comment; one line holding a single number is
// the default performance threshold (percent), the time variation of steps
// that minimize energy.
#include <map>

#include "thread/Semaphore.h"

class RkDaemon;

class EnergyPerfThreshold {
public:
    explicit EnergyPerfThreshold(RkDaemon& d) : daemon(d) {}

    void readThresholds(const char* fname);
    // Fills the gaps of data (frequency to percent) and installs it: 0, or
    // 253 (filled only in part), 254 (too few values), 255 (more values than
    // frequencies), 247 (energy functions off).
    int linearData(std::map<int, double>& data);
    // The argument says whether to take the read lock.
    void displayThresholds(bool lock);

    Semaphore lock{1, 0};
    bool valid = false;
    bool hasData = false;
    double perf_threshold = 0;
    std::map<int, double> thresval;

private:
    RkDaemon& daemon;
};
