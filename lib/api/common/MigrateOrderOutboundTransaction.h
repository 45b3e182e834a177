#pragma once
// A migration order (command 238, stream socket): the sealed migration
// parameters, one reference held on them. A failed send is tried again up
// to three times; then the parameters' migrateOrderFailure runs.
#include "fwork/OutboundTransAction.h"

class MigrateParms;

class MigrateOrderOutboundTransaction : public OutboundTransAction {
public:
    explicit MigrateOrderOutboundTransaction(MigrateParms* p);
    ~MigrateOrderOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    MigrateParms* parms() const { return _parms; }
    int retryCount() const { return _retry_count; }
    int retryLimit() const { return _retry_limit; }
    int requeued() const { return _requeue; }

private:
    MigrateParms* _parms;
    int _retry_count;
    int _retry_limit;
    int _requeue;
};
