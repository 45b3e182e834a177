#pragma once
// A migration order of the schedd for one step record (command 238): route
// schedd to the receiver's kind, one reference held on the record from
// construction to destruction. An order is tried at most four times; then
// the record's lock is taken and the failure handled by the order's kind: a
// resume that cannot reach the master vacates the step, and a start or an
// abort is handed to the step's failure handling.
#include "api/common/MigrateOrderOutboundTransaction.h"

class RkStep;
class ScheddStep;

class ScheddMigrateOrderOutboundTransaction : public MigrateOrderOutboundTransaction {
public:
    ScheddMigrateOrderOutboundTransaction(MigrateParms* p, ScheddStep* ss, unsigned destination);
    ~ScheddMigrateOrderOutboundTransaction() override;

    int reInit(int attempt) override;

    ScheddStep* scheddStep() const { return schedd_step; }

protected:
    // The step's handling of an undeliverable start or abort order, called
    // under the record's lock with the machine the order was queued to.
    virtual void startOrderFailed(RkStep* step, const string& machine);
    virtual void abortOrderFailed(RkStep* step, const string& machine);

private:
    ScheddStep* schedd_step;
    RkStep* rk_step;
};
