#include "schedd/ScheddMigrateUpdateData.h"

#include "fwork/NetProcess.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr const char* FindLabel = "ScheddMigrateUpDate";
}

ScheddMigrateUpdateData::ScheddMigrateUpdateData() { sendingProcess = UPDATE_FROM_SCHEDD; }

ScheddMigrateUpdateData::ScheddMigrateUpdateData(update_origin origin, event_code ev, ScheddStep* ss, bool sendAck)
    : send_ack(sendAck) {
    event = ev;
    sendingProcess = origin;
    scheddStep(ss);
    if (schedd_step != nullptr) stepId = schedd_step->ssid();
}

ScheddMigrateUpdateData::~ScheddMigrateUpdateData() { scheddStep(nullptr); }

void ScheddMigrateUpdateData::scheddStep(ScheddStep* ss) {
    if (ss != nullptr) ss->get_stepRef("ScheddMigrateUpdateData::ScheddMigrateUpdateData");
    if (schedd_step != nullptr) schedd_step->rel_stepRef("ScheddMigrateUpdateData::~ScheddMigrateUpdateData");
    schedd_step = ss;
}

void ScheddMigrateUpdateData::runProcessData() {
    static const char* fn = "void ScheddMigrateUpdateData::runProcessData()";
    auto* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    ScheddStep* ss = d != nullptr ? d->findStep(stepId, FindLabel) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_CKPT, "%s: Migration update %s for unknown step %s from %s is ignored.\n", fn, eventName(),
                 stepId.data(), sendingMachine.data());
        return;
    }
    scheddStep(ss);
    ss->Lock(fn);
    if (RkStep* step = ss->step()) processData(step);
    ss->UnLock(fn);
    ss->rel_stepRef(FindLabel);
}

void ScheddMigrateUpdateData::abortMigration() {
    static const char* fn = "virtual void ScheddMigrateUpdateData::abortMigration()";
    if (schedd_step == nullptr) return;
    schedd_step->Lock(fn);
    if (RkStep* step = schedd_step->step()) step->abortMigration();
    schedd_step->UnLock(fn);
}
