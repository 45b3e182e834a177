#pragma once
// A migration order (command 238, stream socket): the sealed migration
// parameters, one reference held on them. Only a startd answers (one int);
// an order to the central manager or a master reads nothing back. A failed
// send is tried again up to three times; then the parameters'
// migrateOrderFailure runs.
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
    // The startd's answer; -1 before one came or when none is read.
    int answer() const { return _answer; }

protected:
    MigrateParms* _parms;
    int _retry_count;
    int _retry_limit;
    int _requeue;
    int _answer = -1;
};
