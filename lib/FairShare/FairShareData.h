#pragma once
// One fair-share entry: the usage charged to a user or a group, named by
// its key in the table.
#include <ctime>

#include "util/String.h"

class FairShareData {
public:
    enum FairShareType { FAIRSHARE_USER = 0, FAIRSHARE_GROUP = 1 };

    FairShareData() = default;
    FairShareData(const char* name, FairShareType type, double cpu, double bg_usage, time_t time_stamp);

    // Adds the other entry's usage; the later time stamp stays.
    void add(const FairShareData& other);

    const string& name() const { return _name; }
    FairShareType type() const { return _type; }
    double cpu() const { return _cpu; }
    double bgUsage() const { return _bg_usage; }
    time_t timeStamp() const { return _time_stamp; }

private:
    string _name;
    FairShareType _type = FAIRSHARE_USER;
    double _cpu = 0;       // CPU seconds charged
    double _bg_usage = 0;  // usage of the machines' background share
    time_t _time_stamp = 0;
};
