#pragma once
// An outside scheduler's migration of a running step (command 251) through
// the resource manager's interface: explicit departure machines and, pair
// by pair, arrival machines. The schedd assigns the arrivals to the step's
// nodes itself and orders their startds; nobody waits for the end. Taken
// from daemons and administrators only; answered on the connection with a
// text (empty on success) and 1 or 0.
#include <vector>

#include "api/common/RmStartJobStepParms.h"
#include "fwork/InboundTransAction.h"
#include "util/Vector.h"

class RkStep;

class RmStartJobMigrationInboundTransaction : public InboundTransAction {
public:
    RmStartJobMigrationInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~RmStartJobMigrationInboundTransaction() override;

    void do_command() override;
    // Adds the arrival machines to the step's migration nodes; 0 on success,
    // else negative with the reason in msg.
    int assign_resources();

    RkStep* step = nullptr;
    Vector<string> from_host_list{0, 5};
    Vector<string> to_host_list{0, 5};
    std::vector<qvr_machine_data> to_machine_data;
    string msg;
};
