#pragma once
// A job moved to another schedd: its resource-manager ids before and after,
// and its new schedd host.
#include "job/RmEvent.h"
#include "util/String.h"
#include "util/Vector.h"

class JobIdChangeRmEvent : public RmEvent {
public:
    JobIdChangeRmEvent() : RmEvent(QVR_JOB_ID_CHANGE_EVENT) {}
    ~JobIdChangeRmEvent() override;

    static Context* createNew();
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    string old_job_id;
    string new_job_id;
    string schedd_host;
    // The steps' ids, in step order.
    Vector<string> old_step_ids{0, 5};
    Vector<string> new_step_ids{0, 5};
protected:
    int routeFields(QvStream& s) override;
};
