#pragma once
// A step's state reported to a central manager: the step id, the dispatch
// time and, for a vacated step, whether it was on hold. It holds no step.
#include <ctime>

#include "schedd/OutboundStepTransAction.h"
#include "util/String.h"

class JobStatusOutboundTransaction : public OutboundStepTransAction {
public:
    JobStatusOutboundTransaction(ScheddStep* ss, int command);
    JobStatusOutboundTransaction(const string& stepId, int command);
    void do_command() override;

    const string& stepId() const { return sid; }
    time_t dispatchTime() const { return dispatch_time; }

protected:
    // The common head: id and dispatch time; false when a put failed.
    bool sendHead(const char* prefix);
    // The end of the record and the reply.
    void finish(const char* prefix);
    string dispatchText() const;

    string sid;
    int hold_and_vacate = 0;
    time_t dispatch_time = 0;
};
