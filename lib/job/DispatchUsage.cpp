#include "job/DispatchUsage.h"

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
}

DispatchUsage::~DispatchUsage() { usageFile(nullptr); }

void DispatchUsage::usageFile(UsageFile* f) {
    if (f == _usage_file) return;
    if (_usage_file && _usage_file->_dispatch_usage == this) _usage_file->_dispatch_usage = nullptr;
    _usage_file = f;
    if (f) {
        if (f->_dispatch_usage && f->_dispatch_usage != this) f->_dispatch_usage->_usage_file = nullptr;
        f->_dispatch_usage = this;
    }
}

const AttributeTable& DispatchUsage::table() {
    static const AttributeTable t = AttributeTable::of<DispatchUsage, Context>(
        attr<&DispatchUsage::_step_rusage>(QV_DispatchUsageStepRusage, "step_rusage"),
        attr<&DispatchUsage::_starter_rusage>(QV_DispatchUsageStarterRusage, "starter_rusage"),
        attr<&DispatchUsage::_time>(QV_DispatchUsageTime, "dispatch_time"));
    return t;
}

int DispatchUsage::routeFastPath(QvStream& s) {
    int64_t t = _time;
    if (!s.route(t)) return 0;
    _time = static_cast<time_t>(t);
    return _step_rusage.routeFastPath(s) && _starter_rusage.routeFastPath(s);
}
