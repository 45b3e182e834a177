#include "job/EventUsage.h"

#include "sdo/stream/QvStream.h"

EventUsage* EventUsage::copy() const {
    EventUsage* e = new EventUsage(_event, _name, _time);
    e->_step_rusage.usage() = _step_rusage.usage();
    e->_starter_rusage.usage() = _starter_rusage.usage();
    return e;
}

int EventUsage::routeFastPath(QvStream& s) {
    int64_t t = _time;
    if (!s.route(_event) || !s.route(_name) || !s.route(t)) return 0;
    _time = static_cast<time_t>(t);
    return _step_rusage.routeFastPath(s) && _starter_rusage.routeFastPath(s);
}
