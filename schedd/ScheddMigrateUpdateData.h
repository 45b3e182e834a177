#pragma once
// The schedd's migration progress data: which step record it concerns and
// whether an acknowledgement is wanted.
#include "api/common/MigrateUpdateData.h"

class ScheddStep;

class ScheddMigrateUpdateData : public MigrateUpdateData {
public:
    // Holds a step reference while set.
    ScheddMigrateUpdateData(update_origin origin, event_code event, ScheddStep* ss, bool sendAck);
    ~ScheddMigrateUpdateData() override;

    ScheddStep* scheddStep() const { return schedd_step; }
    bool sendAck() const { return send_ack; }

private:
    ScheddStep* schedd_step;
    bool send_ack;
};
