#pragma once
// A job bound to a recurring reservation goes back to the central manager
// for its next occurrence: the job, the ending integer, then a reply record
// of the binding id and an acknowledgement. Every step of the job takes the
// reservation id of the new binding. Offered six times at most, then the
// central manager is reset.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class RkJob;
class ScheddJob;

class RecurringJobArrivedOutboundTransaction : public OutboundTransAction {
public:
    // Takes a job reference on the wrapper.
    RecurringJobArrivedOutboundTransaction(int command, ScheddJob* job);
    ~RecurringJobArrivedOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    // The id of the new binding: what precedes the last 'r' of id (nothing
    // when there is none, or it is the first character), then "r." and the
    // binding id. loc receives the position of that 'r' (-1: none).
    static string newReservationId(const string& id, int binding_oid, int& loc);

private:
    // Gives each step of the job the id and rewrites it in the spool.
    void rebindSteps(const string& reservation_id);

    RkJob* job;
    ScheddJob* schedd_job;
    int retry_count = 0;
    int retry_max = 5;
};
