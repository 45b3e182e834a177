/*
 * Names the deleted job by a string of its own instead of a counted job reference, so the event
 * does not keep the job object alive.
 */
#pragma once
// A job left the system: its id.
#include "job/RmEvent.h"
#include "util/String.h"

class DeleteJobRmEvent : public RmEvent {
public:
    DeleteJobRmEvent();
    ~DeleteJobRmEvent() override;

    static Context* createNew();
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    const string& jobId() const { return _job_id; }
    void jobId(const string& s) { _job_id = s; }

protected:
    int routeFields(QvStream& s) override;

private:
    string _job_id;
};
