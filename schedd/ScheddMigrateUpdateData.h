#pragma once
// The schedd's migration progress data: which step record it concerns and
// whether an acknowledgement is wanted.
#include "job/MigrateUpdateData.h"

class ScheddStep;

class ScheddMigrateUpdateData : public MigrateUpdateData {
public:
    enum event_code { MIGRATE_READY = 0, MIGRATE_PAUSED = 1, MIGRATE_END = 2, MIGRATE_MESSAGE = 3, MIGRATE_VERIFY = 4 };
    enum update_origin { UPDATE_FROM_CM = 0, UPDATE_FROM_STARTD = 1, UPDATE_FROM_SCHEDD = 2, UPDATE_FROM_MASTER = 3 };

    // Holds a step reference while set.
    ScheddMigrateUpdateData(update_origin origin, event_code event, ScheddStep* ss, bool sendAck);
    ~ScheddMigrateUpdateData() override;

    ScheddStep* scheddStep() const { return schedd_step; }
    bool sendAck() const { return send_ack; }

private:
    ScheddStep* schedd_step;
    bool send_ack;
};
