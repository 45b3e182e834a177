#pragma once
// A checkpoint update for an order that came from another cluster
// (command 146, stream socket), to the schedd that forwarded it: the update
// with its remote parameters as one object, answered with one int. A failed
// send is tried again up to the retry limit (-1: until delivered or the
// daemon stops).
#include "fwork/OutboundTransAction.h"

class CkptUpdateData;

class RemoteCkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    RemoteCkptUpdateOutboundTransaction(CkptUpdateData* data, int retryLimit);
    ~RemoteCkptUpdateOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    CkptUpdateData* data() const { return _data; }
    int retryCount() const { return _retry_count; }
    int retryLimit() const { return _retry_limit; }

private:
    CkptUpdateData* _data;
    int _retry_count = 0;
    int _retry_limit;
};
