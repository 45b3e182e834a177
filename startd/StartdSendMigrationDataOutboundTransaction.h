#pragma once
// The arrival node's request for a migrating step (command 252, stream
// socket, startd to startd): it names the step to the departure startd and
// takes back the step's job and its place in the step's tree of startds, then
// accepts the step as its own. Every failure is reported to the schedd that
// ordered the migration.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class Job;
class StartdMigrateParms;
class StartdStep;

class StartdSendMigrationDataOutboundTransaction : public OutboundTransAction {
public:
    static constexpr RouteFlag_t MigrationDataRoute = 0x440000FC;

    // Holds a reference on the parameters.
    explicit StartdSendMigrationDataOutboundTransaction(StartdMigrateParms* p);
    ~StartdSendMigrationDataOutboundTransaction() override;

    void do_command() override;
    // A request that cannot be delivered is reported once.
    int reInit(int attempt) override;

    // Takes the received step as this node's own; false (with the reason in
    // message) when it cannot be accepted. Virtual for the tests.
    virtual bool acceptStep(StartdStep* s, string& message);

    Job* job() const { return _job; }

private:
    string _step_id;
    StartdMigrateParms* _migrate_parms;
    Job* _job = nullptr;
};
