#pragma once
// 156 from the schedd: a step's schedd has moved to another host (a spool
// move). The step is pointed at the new schedd and its starter told; a step
// known only by its terminated file gets the new host in that file and is
// rebuilt so that its final status reaches the new schedd. Only the new
// schedd itself may say so: the host named must be the authenticated
// sender, and the step id must be usable in a file name.
#include "startd/InboundStartd.h"
#include "util/String.h"

class MoveSpoolJobsInboundTransaction : public InboundStartd {
public:
    MoveSpoolJobsInboundTransaction(QvStream& stream, Machine* machine) : InboundStartd(stream, machine) {}
    ~MoveSpoolJobsInboundTransaction() override;

    enum { DONE = 1, STEP_NOT_FOUND = 2, STEP_TERMINATED = 3 };

    void do_command() override;

    // Whether text can name a step in a status file path: not empty, no
    // "/", no "..", no NUL.
    static bool usableStepId(const string& text);

private:
    // The code for a usable request from the new schedd itself.
    int move(const string& step_id, const string& host, int dispatch_time, bool with_dispatch, string& path);
};
