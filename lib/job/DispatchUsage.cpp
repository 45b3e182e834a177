/*
 * Gathers the resource usage of one dispatch: totals for step and starter, the dispatch time, and
 * a list of events that this object owns and deletes. It is also tied to a UsageFile by a pointer
 * on each side, which usageFile() keeps in agreement.
 */
#include "job/DispatchUsage.h"

#include <cstring>

#include "job/UsageFile.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<DispatchUsage>(QV_DispatchUsageType);
    return true;
}();
}  // namespace

void DispatchUsage::assign(DispatchUsage& to) const {
    if (&to == this) return;
    to._step_rusage.usage() = _step_rusage.usage();
    to._starter_rusage.usage() = _starter_rusage.usage();
    to._time = _time;
    // The target's old events are deleted first, then it gets copies, so no event has two owners.
    // The link to a usage file is not carried over.
    to.clearEvents();
    for (const EventUsage* e : _events) to._events.push_back(e->copy());
}

DispatchUsage::~DispatchUsage() {
    // Clears the file's pointer back to this object, which would otherwise dangle.
    usageFile(nullptr);
    clearEvents();
}

EventUsage* DispatchUsage::addEvent(int event, const string& name, time_t when) {
    // The list owns the event; the returned pointer is good until clearEvents.
    _events.push_back(new EventUsage(event, name, when));
    return _events.back();
}

time_t DispatchUsage::update_usage(int event, const string& name, Rusage* starter, Rusage* job, bool) {
    const time_t now = ::time(nullptr);
    EventUsage* e = addEvent(event, name, now);
    // A null usage leaves that half of the event as it was made.
    if (starter != nullptr) e->starterRusage().usage() = starter->usage();
    if (job != nullptr) e->stepRusage().usage() = job->usage();
    return now;
}

// With several events of one name the earliest added wins; a null name finds nothing.
EventUsage* DispatchUsage::findEvent(const char* name) const {
    for (EventUsage* e : _events)
        if (name != nullptr && std::strcmp(e->name().c_str(), name) == 0) return e;
    return nullptr;
}

void DispatchUsage::clearEvents() {
    for (EventUsage* e : _events) delete e;
    _events.clear();
}

void DispatchUsage::usageFile(UsageFile* f) {
    if (f == _usage_file) return;
    if (_usage_file && _usage_file->_dispatch_usage == this) _usage_file->_dispatch_usage = nullptr;
    _usage_file = f;
    if (f) {
        // A file has one partner. If A holds the file and B takes it, A's pointer becomes null
        // before the file points to B.
        if (f->_dispatch_usage && f->_dispatch_usage != this) f->_dispatch_usage->_usage_file = nullptr;
        f->_dispatch_usage = this;
    }
}

const AttributeTable& DispatchUsage::table() {
    // The events have no entry here; routeFastPath is what carries them.
    static const AttributeTable t = AttributeTable::of<DispatchUsage, Context>(
        attr<&DispatchUsage::_step_rusage>(QV_DispatchUsageStepRusage, "step_rusage"),
        attr<&DispatchUsage::_starter_rusage>(QV_DispatchUsageStarterRusage, "starter_rusage"),
        attr<&DispatchUsage::_time>(QV_DispatchUsageTime, "dispatch_time"));
    return t;
}

int DispatchUsage::routeFastPath(QvStream& s) {
    // Goes through a 64-bit integer so that the wire form does not depend on the width of time_t.
    int64_t t = _time;
    if (!s.route(t)) return 0;
    _time = static_cast<time_t>(t);
    if (!_step_rusage.routeFastPath(s) || !_starter_rusage.routeFastPath(s)) return 0;
    int n = eventCount();
    if (!s.route(n) || n < 0) return 0;
    if (s.direction() == XDR_DECODE) {
        clearEvents();
        // One event at a time: a count the record does not hold fails at
        // its first missing event.
        for (int i = 0; i < n; ++i) {
            EventUsage* e = new EventUsage();
            // Put in the list before it is read, so the clearEvents on failure frees this one too.
            _events.push_back(e);
            if (!e->routeFastPath(s)) {
                clearEvents();
                return 0;
            }
        }
        return 1;
    }
    for (EventUsage* e : _events)
        if (!e->routeFastPath(s)) return 0;
    return 1;
}
