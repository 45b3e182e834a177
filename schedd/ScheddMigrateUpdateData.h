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
    // The master answered the record's verify with 0: it runs no migrate
    // program for the step. While the step still waits on the helper, that
    // is the helper's end: the arrival startds are aborted and the
    // migration ends once they answer. Takes the record's lock, so it is
    // never called from processData.
    void abortMigration() override;

    // The reports of the arrival startds, the master and the central
    // manager; each answers 0. The caller holds the record's lock.
    int processMigrateReady(Step* step) override;
    int processMigratePaused(Step* step) override;
    int processMigrateEnd(Step* step) override;
    int processMigrateMessage(Step* step) override;

    ScheddStep* scheddStep() const { return schedd_step; }
    bool sendAck() const { return send_ack; }

private:
    void scheddStep(ScheddStep* ss);

    ScheddStep* schedd_step = nullptr;
    bool send_ack = false;
};
