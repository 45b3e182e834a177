#pragma once
// The parameters of a step migration order.
#include <vector>

#include "api/common/CmdParms.h"
#include "job/CpuUsage.h"
#include "job/Credential.h"
#include "job/RefVector.h"

enum MigrateMessageOption_t : int { MIGRATE_MESSAGE_NONE = 0, MIGRATE_MESSAGE_VERBOSE = 1 };

class MigrateParms : public CmdParms {
public:
    enum migrate_type : int { MIGRATE_START = 0, MIGRATE_ABORT = 1, MIGRATE_RESUME = 2 };

    explicit MigrateParms(CmdType origin) : CmdParms(origin) {}
    MigrateParms() : CmdParms(CMD_FROM_USER) {}
    ~MigrateParms() override;

    QV_Type sub_type() const override { return QV_MigrateParmsType; }
    const char* type_name() const override { return "MigrateParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // References the new credential before it releases the old one.
    void credential(Credential* c);
    Credential* credential() const { return _credential; }
    // The daemons' own subclasses say what a failed order does.
    virtual void migrateOrderFailure() {}

    // The CPU usages go with the parameters.
    void cpuUsages(const std::vector<CpuUsage*>& u) { _cpu_usages.replace(u); }
    const std::vector<CpuUsage*>& cpuUsages() const { return _cpu_usages.items(); }

    string stepId;
    migrate_type type = MIGRATE_START;
    string zelmarJobId;
    string reservationId;
    MigrateMessageOption_t messageOption = MIGRATE_MESSAGE_NONE;
    int port = -1;
    int waitOption = 1;
    // Set by the receiver from the connection; it does not travel.
    string requestingMachine;
    Vector<string> fromHosts{0, 5};
    Vector<string> toHosts{0, 5};

private:
    Element* cmdTypeElement() const;
    int cmdTypeFromPeer(Element* e);
    Element* credentialElement() const { return _credential; }
    int credentialFromPeer(Element* e);
    Element* cpuUsagesElement() const { return _cpu_usages.toElement(); }
    int cpuUsagesFromPeer(Element* e) { return _cpu_usages.fromElement(e); }

    Credential* _credential = nullptr;
    RefVector<CpuUsage> _cpu_usages;
};
