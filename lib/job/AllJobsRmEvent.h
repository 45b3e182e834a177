#pragma once
// The whole job list. The event holds one reference on every job in it.
#include "job/RmEvent.h"
#include "util/UiList.h"

class Job;

class AllJobsRmEvent : public RmEvent {
public:
    AllJobsRmEvent();
    ~AllJobsRmEvent() override;

    static Context* createNew();

    void addJob(Job* j);
    int jobCount() const { return _jobs.count(); }
    UiList<Job>& jobs() { return _jobs; }

protected:
    int routeFields(QvStream& s) override;

private:
    UiList<Job> _jobs;
};
