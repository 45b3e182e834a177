#pragma once
// An outside scheduler registered for the resource manager's events.
#include <ctime>

#include "sdo/Context.h"
#include "util/String.h"

class SchedulerRegistration : public Context {
public:
    SchedulerRegistration() = default;
    ~SchedulerRegistration() override;

    // The creation function installed for the type: empty id and host, port
    // and time 0, the event queue enabled.
    static Context* createNew();

    QV_Type sub_type() const override { return QV_SchedulerRegistrationType; }
    const char* type_name() const override { return "SchedulerRegistration"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // The scheduler id is the key.
    Element* key() const;
    int matches(Element* e);
    int enableRoute() { return 1; }
    // The untagged form: id, host, port and registration time in order.
    int routeFastPath(QvStream& s) override;

    string scheduler_id;
    string scheduler_hostname;
    int scheduler_port = 0;
    time_t registration_time = 0;
    int queue_enabled = 1;
};
