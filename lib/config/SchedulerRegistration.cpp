/*
 * Makes SchedulerRegistration known to the type registry and moves its data through streams. The
 * creation function is installed during static initialization, so the registry can build an empty
 * object from the type id. The attribute table describes four fields by tag, and routeFastPath
 * carries the same four untagged; queue_enabled is in neither form and stays local to the process.
 */
#include "config/SchedulerRegistration.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace {
const bool installed = [] {
    TypeRegistry::install(QV_SchedulerRegistrationType, SchedulerRegistration::createNew);
    return true;
}();
}  // namespace

SchedulerRegistration::~SchedulerRegistration() = default;

Context* SchedulerRegistration::createNew() { return new SchedulerRegistration(); }

const AttributeTable& SchedulerRegistration::table() {
    static const AttributeTable t = AttributeTable::of<SchedulerRegistration, Context>(
        attr<&SchedulerRegistration::scheduler_id>(QV_VarSchedulerRegistration_scheduler_id, "scheduler_id"),
        attr<&SchedulerRegistration::scheduler_hostname>(QV_VarSchedulerRegistration_scheduler_hostname,
                                                         "scheduler_hostname"),
        attr<&SchedulerRegistration::scheduler_port>(QV_VarSchedulerRegistration_scheduler_port, "scheduler_port"),
        attr<&SchedulerRegistration::registration_time>(QV_VarSchedulerRegistration_registration_time,
                                                        "registration_time"));
    return t;
}

Element* SchedulerRegistration::key() const { return Element::allocate_string(scheduler_id); }

int SchedulerRegistration::matches(Element* e) {
    if (e == nullptr) return 0;
    string text;
    e->to_string(text);
    return text == scheduler_id ? 1 : 0;
}

// The time travels as 64 bits whatever the width of time_t. A failed step returns 0 before
// registration_time is assigned, though the strings and port routed earlier may already have
// changed.
int SchedulerRegistration::routeFastPath(QvStream& s) {
    int64_t t = static_cast<int64_t>(registration_time);
    if (!s.route(scheduler_id) || !s.route(scheduler_hostname) || !s.route(scheduler_port) || !s.route(t)) return 0;
    registration_time = static_cast<time_t>(t);
    return 1;
}
