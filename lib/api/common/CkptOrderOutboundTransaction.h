#pragma once
// A checkpoint order (command 94, stream socket): the sealed checkpoint
// parameters, one reference held on them. A failed send is tried again up
// to three times.
#include "fwork/OutboundTransAction.h"

class CkptParms;

class CkptOrderOutboundTransaction : public OutboundTransAction {
public:
    explicit CkptOrderOutboundTransaction(CkptParms* p);
    ~CkptOrderOutboundTransaction() override;

    // The parameters as one object; the receiver answers nothing.
    void do_command() override;
    int reInit(int attempt) override;

    CkptParms* parms() const { return _parms; }
    int retryCount() const { return _retry_count; }
    int retryLimit() const { return _retry_limit; }
    int requeued() const { return _requeue; }

private:
    CkptParms* _parms;
    int _retry_count;
    int _retry_limit;
    int _requeue;
};
