/*
 * Describes a migration report to the attribute framework; acting on it is left to the virtual
 * hooks that subclasses override.
 */
#include "job/MigrateUpdateData.h"

MigrateUpdateData::MigrateUpdateData() = default;
MigrateUpdateData::~MigrateUpdateData() = default;

const AttributeTable& MigrateUpdateData::table() {
    // The attributes bind directly to public members, so a decoded value lands there without
    // passing through a setter. A new member is not part of the table until it gets an entry here.
    static const AttributeTable t = AttributeTable::of<MigrateUpdateData, Context>(
        attr<&MigrateUpdateData::stepId>(QV_VarMigrateUpdateStepId, "stepId"),
        attr<&MigrateUpdateData::event>(QV_VarMigrateUpdateEvent, "event"),
        attr<&MigrateUpdateData::migrateStatus>(QV_VarMigrateUpdateMigrateStatus, "migrateStatus"),
        attr<&MigrateUpdateData::returnCode>(QV_VarMigrateUpdateReturnCode, "returnCode"),
        attr<&MigrateUpdateData::toList>(QV_VarMigrateUpdateToList, "toList"),
        attr<&MigrateUpdateData::message>(QV_VarMigrateUpdateMessage, "message"),
        attr<&MigrateUpdateData::sendingProcess>(QV_VarMigrateUpdateSendingProcess, "sendingProcess"));
    return t;
}
