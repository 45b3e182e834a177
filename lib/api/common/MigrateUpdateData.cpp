#include "api/common/MigrateUpdateData.h"

#include "sdo/TypeRegistry.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<MigrateUpdateData>(QV_MigrateUpdateType);
    return true;
}();

// The times, the wall clock and the product's job id have no names of their
// own in the update's block.
constexpr QV_Specification MigrateUpdateStartTime = static_cast<QV_Specification>(QV_VarMigrateUpdateORIGIN + 3);
constexpr QV_Specification MigrateUpdateEndTime = static_cast<QV_Specification>(QV_VarMigrateUpdateORIGIN + 4);
constexpr QV_Specification MigrateUpdateWallClock = static_cast<QV_Specification>(QV_VarMigrateUpdateORIGIN + 9);
constexpr QV_Specification MigrateUpdateZelmarJobId = static_cast<QV_Specification>(QV_VarMigrateUpdateORIGIN + 10);
}  // namespace

MigrateUpdateData::MigrateUpdateData() = default;
MigrateUpdateData::~MigrateUpdateData() = default;

const AttributeTable& MigrateUpdateData::table() {
    static const AttributeTable t = AttributeTable::of<MigrateUpdateData, Context>(
        attr<&MigrateUpdateData::stepId>(QV_VarMigrateUpdateStepId, "stepId"),
        attr<&MigrateUpdateData::event>(QV_VarMigrateUpdateEvent, "event"),
        attr<&MigrateUpdateData::migrateStartTime>(MigrateUpdateStartTime, "migrateStartTime"),
        attr<&MigrateUpdateData::migrateEndTime>(MigrateUpdateEndTime, "migrateEndTime"),
        attr<&MigrateUpdateData::migrateStatus>(QV_VarMigrateUpdateMigrateStatus, "migrateStatus"),
        attr<&MigrateUpdateData::migrateReturnCode>(QV_VarMigrateUpdateReturnCode, "migrateReturnCode"),
        attr<&MigrateUpdateData::toHostList>(QV_VarMigrateUpdateToList, "toHostList"),
        attr<&MigrateUpdateData::migrateMsg>(QV_VarMigrateUpdateMessage, "migrateMsg"),
        attr<&MigrateUpdateData::wallClockUsed>(MigrateUpdateWallClock, "wallClockUsed"),
        attr<&MigrateUpdateData::zelmarJobId>(MigrateUpdateZelmarJobId, "zelmarJobId"),
        attr<&MigrateUpdateData::sendingProcess>(QV_VarMigrateUpdateSendingProcess, "sendingProcess"));
    return t;
}

const char* MigrateUpdateData::eventName(int event) {
    switch (event) {
        case MIGRATE_READY: return "MIGRATE_READY";
        case MIGRATE_PAUSED: return "MIGRATE_PAUSED";
        case MIGRATE_END: return "MIGRATE_END";
        case MIGRATE_MESSAGE: return "MIGRATE_MESSAGE";
        case MIGRATE_VERIFY: return "MIGRATE_VERIFY";
        default: return "<unknown>";
    }
}

int MigrateUpdateData::processData(Step* step) {
    if (step == nullptr) return -1;
    switch (event) {
        case MIGRATE_READY: return processMigrateReady(step);
        case MIGRATE_PAUSED: return processMigratePaused(step);
        case MIGRATE_END: return processMigrateEnd(step);
        case MIGRATE_MESSAGE: return processMigrateMessage(step);
        case MIGRATE_VERIFY: return processMigrateVerify(step);
        default:
            dprintfx(D_ALWAYS, "%s: Migration update for step %s from %s carries unknown event %d; ignored.\n",
                     dprintf_command(), stepId.data(), sendingMachine.data(), event);
            return -1;
    }
}
