#include "schedd/ScheddMigrateUpdateData.h"

#include "schedd/ScheddStep.h"

ScheddMigrateUpdateData::ScheddMigrateUpdateData(update_origin origin, event_code ev, ScheddStep* ss, bool sendAck)
    : schedd_step(ss), send_ack(sendAck) {
    event = ev;
    sendingProcess = origin;
    if (schedd_step != nullptr) {
        schedd_step->get_stepRef("ScheddMigrateUpdateData::ScheddMigrateUpdateData");
        stepId = schedd_step->ssid();
    }
}

ScheddMigrateUpdateData::~ScheddMigrateUpdateData() {
    if (schedd_step != nullptr) schedd_step->rel_stepRef("ScheddMigrateUpdateData::~ScheddMigrateUpdateData");
}
