#pragma once
// A job was added. The event holds one reference on its job.
#include "job/RmEvent.h"

class Job;

class AddJobRmEvent : public RmEvent {
public:
    AddJobRmEvent();
    ~AddJobRmEvent() override;

    static Context* createNew();

    Job* job() const { return _job; }
    // References the new job before it lets the old one go; the same job
    // again changes nothing.
    void job(Job* j);

protected:
    int routeFields(QvStream& s) override;

private:
    Job* _job = nullptr;
};
