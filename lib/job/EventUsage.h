#pragma once
// The usage a step had at one accounting event of a dispatch: the event's
// kind and name, when it was recorded, and the step's and its starter's usage
// at that moment.
#include <ctime>

#include "job/Rusage.h"
#include "util/String.h"

class QvStream;

class EventUsage {
public:
    EventUsage() = default;
    EventUsage(int event, const string& name, time_t when) : _event(event), _name(name), _time(when) {}
    EventUsage(const EventUsage&) = delete;
    EventUsage& operator=(const EventUsage&) = delete;

    int event() const { return _event; }
    const string& name() const { return _name; }
    time_t time() const { return _time; }
    Rusage& stepRusage() { return _step_rusage; }
    Rusage& starterRusage() { return _starter_rusage; }
    const Rusage& stepRusage() const { return _step_rusage; }
    const Rusage& starterRusage() const { return _starter_rusage; }

    // A new event with this one's values.
    EventUsage* copy() const;
    // The untagged form: kind, name, time, the step's and the starter's usage.
    int routeFastPath(QvStream& s);

private:
    int _event = 0;
    string _name;
    time_t _time = 0;
    Rusage _step_rusage;
    Rusage _starter_rusage;
};
