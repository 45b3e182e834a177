#pragma once
// ScheddReset (22) from a schedd that starts or took over a spool: an empty
// request; the answer is one XDR int, the start of the schedd's job key
// range, and the end of the record. A fenced schedd, or one for which no
// range can be had, gets no answer and asks again. The ranges are the
// daemon's job key sets (ResMgrDaemon::getJobKeySetManager), read under
// their lock "job_keys". An answered schedd is marked up (schedd_reset: the
// scheduler registrations, 210, go to it) and is sent the versions of the
// available startds. Keeps the global control lock while it runs (the
// inherited default).
#include "fwork/InboundTransAction.h"

class ScheddResetCommand : public InboundTransAction {
public:
    ScheddResetCommand(QvStream& stream, Machine* machine);
    ~ScheddResetCommand() override;
    void do_command() override;
};
