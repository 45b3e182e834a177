#pragma once
// Checkpoint progress (command 93, stream socket): the update as one object,
// one reference held on it. Only a request is answered, with one int; the
// answer lands in the update's okayToCkpt, and a missing one counts as a
// refusal. A failed send is tried again up to the retry limit; a limit of -1
// tries until the update is delivered or the daemon stops.
#include "fwork/OutboundTransAction.h"

class CkptUpdateData;

class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    CkptUpdateOutboundTransaction(CkptUpdateData* data, int retryLimit);
    ~CkptUpdateOutboundTransaction() override;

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
