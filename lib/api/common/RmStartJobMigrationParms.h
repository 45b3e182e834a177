#pragma once
// An outside scheduler's migration of a running step: the step id, the
// departure machines and, pair by pair, the arrival machines with their
// tasks (the records of a step start).
#include <vector>

#include "api/common/CmdParms.h"
#include "api/common/RmStartJobStepParms.h"
#include "util/Vector.h"

class RmStartJobMigrationParms : public CmdParms {
public:
    RmStartJobMigrationParms() : CmdParms(CMD_FROM_USER) {}
    ~RmStartJobMigrationParms() override;

    QV_Type sub_type() const override { return QV_RmStartJobMigrationParmsType; }
    const char* type_name() const override { return "RmStartJobMigrationParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    // The attributes, then the arrival records in a fixed order.
    int route_payload(QvStream& s) override;

    // 1 when the parameters hang together: a step id, and task lists as
    // long as their counts. What the machines name is the receiver's to
    // check.
    int verify_content() const;
    void freeResource() { toMachines.clear(); }

    string StepId;
    Vector<string> fromHosts{0, 5};
    std::vector<qvr_machine_data> toMachines;

private:
    int routeMachines(QvStream& s);
};
