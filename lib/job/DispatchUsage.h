#pragma once
// The usage of one dispatch of a step on a machine: the step's and its
// starter's usage, when the dispatch began, and the usages recorded at its
// accounting events.
#include <ctime>
#include <vector>

#include "job/EventUsage.h"
#include "job/Rusage.h"

class UsageFile;

class DispatchUsage : public Context {
public:
    DispatchUsage() = default;
    ~DispatchUsage() override;

    QV_Type sub_type() const override { return QV_DispatchUsageType; }
    const char* type_name() const override { return "DispatchUsage"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    int routeFastPath(QvStream& s) override;

    Rusage& stepRusage() { return _step_rusage; }
    Rusage& starterRusage() { return _starter_rusage; }
    time_t dispatchTime() const { return _time; }
    void dispatchTime(time_t t) { _time = t; }
    // Copies this record's usages, time and events into to.
    void assign(DispatchUsage& to) const;

    // The accounting events, in the order recorded (owned by the record).
    int eventCount() const { return static_cast<int>(_events.size()); }
    EventUsage* event(int i) const { return _events[static_cast<size_t>(i)]; }
    // Records an event; the new event, for its usages.
    EventUsage* addEvent(int event, const string& name, time_t when);
    // The first event of that name, or null.
    EventUsage* findEvent(const char* name) const;
    void clearEvents();
    // Records the accounting event of that kind and name now, with the
    // starter's and the step's usage at that moment when given (null: none
    // taken); the event's time. detail: the step asked for detailed
    // accounting (the usage-taking callers pass it; no form of the record
    // depends on it yet).
    time_t update_usage(int event, const string& name, Rusage* starter, Rusage* job, bool detail);

    // The step's usage file (not owned; null detaches). Attaching points the
    // file back at this usage, which fileWrite and fileRead use.
    UsageFile* usageFile() const { return _usage_file; }
    void usageFile(UsageFile* f);

private:
    Rusage _step_rusage;
    Rusage _starter_rusage;
    time_t _time = 0;
    std::vector<EventUsage*> _events;
    UsageFile* _usage_file = nullptr;
};
