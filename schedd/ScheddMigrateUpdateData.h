#pragma once
// The schedd's migration progress data: which step record it concerns and
// whether an acknowledgement is wanted.
#include "api/common/MigrateUpdateData.h"

class ScheddStep;

class ScheddMigrateUpdateData : public MigrateUpdateData {
public:
    // An update read from a peer: the step is found when it is processed.
    ScheddMigrateUpdateData();
    // Holds a step reference while set.
    ScheddMigrateUpdateData(update_origin origin, event_code event, ScheddStep* ss, bool sendAck);
    ~ScheddMigrateUpdateData() override;

    // Finds the update's step and, under the step record's lock, hands the
    // update to processData; an unknown step changes nothing.
    void runProcessData();
    // Aborts the migration of the record the update was made for; takes the
    // record's lock, so it is never called from processData.
    void abortMigration() override;

    ScheddStep* scheddStep() const { return schedd_step; }
    bool sendAck() const { return send_ack; }

private:
    void scheddStep(ScheddStep* ss);

    ScheddStep* schedd_step = nullptr;
    bool send_ack = false;
};
