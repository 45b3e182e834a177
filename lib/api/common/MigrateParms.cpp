#include "api/common/MigrateParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<MigrateParms>(QV_MigrateParmsType);
    return true;
}();
// The command type has no number of its own in the migration block.
constexpr QV_Specification MigrateParmsCmdType = static_cast<QV_Specification>(QV_VarMigrateParmsORIGIN + 12);
}  // namespace

Element* MigrateParms::cmdTypeElement() const { return Element::allocate_int(getFlags()); }

int MigrateParms::cmdTypeFromPeer(Element* e) {
    int v = 0;
    if (!e->to_int(v) || v < CMD_FROM_USER || v > CMD_FROM_STARTD) return 0;
    setFlags(static_cast<CmdType>(v));
    return 1;
}

MigrateParms::~MigrateParms() {
    if (_credential != nullptr) _credential->rel_ref("virtual MigrateParms::~MigrateParms()");
}

const AttributeTable& MigrateParms::table() {
    static const AttributeTable t = AttributeTable::of<MigrateParms, CmdParms>(
        attr<&MigrateParms::stepId>(QV_VarMigrateParmsStepId, "step_id"),
        attr<&MigrateParms::zelmarJobId>(QV_VarMigrateParmsZelmarJobId, "zelmar_job_id"),
        attr<&MigrateParms::type>(QV_VarMigrateParmsType, "migrate_type"),
        attr<&MigrateParms::port>(QV_VarMigrateParmsPort, "port"),
        attr<&MigrateParms::waitOption>(QV_VarMigrateParmsWaitOption, "wait_option"),
        attr<&MigrateParms::messageOption>(QV_VarMigrateParmsMessageOption, "message_option"),
        attr<&MigrateParms::fromHosts>(QV_VarMigrateParmsFromList, "from_list"),
        attr<&MigrateParms::toHosts>(QV_VarMigrateParmsToList, "to_list"),
        attr<&MigrateParms::reservationId>(QV_VarMigrateParmsReservationId, "reservation_id"),
        attr<&MigrateParms::credentialElement, &MigrateParms::credentialFromPeer>(QV_VarMigrateParmsCredential,
                                                                                  "credential"),
        attr<&MigrateParms::cpuUsagesElement, &MigrateParms::cpuUsagesFromPeer>(QV_VarMigrateParmsCpuUsages,
                                                                                "cpu_usages"),
        attr<&MigrateParms::cmdTypeElement, &MigrateParms::cmdTypeFromPeer>(MigrateParmsCmdType, "cmd_type"));
    return t;
}

void MigrateParms::credential(Credential* c) {
    if (c != nullptr) c->get_ref("void MigrateParms::credential(Credential*)");
    Credential* old = _credential;
    _credential = c;
    if (old != nullptr) old->rel_ref("void MigrateParms::credential(Credential*)");
}

int MigrateParms::credentialFromPeer(Element* e) {
    Credential* c = dynamic_cast<Credential*>(e);
    if (c == nullptr) return 0;
    credential(c);
    return 1;
}
