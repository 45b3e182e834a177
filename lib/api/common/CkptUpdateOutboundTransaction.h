#pragma once
// Checkpoint progress, the update as one object, one reference held on it.
// To a daemon or the waiting command (command 93) only a request is answered,
// with one int; the answer lands in the update's okayToCkpt, and a missing
// one counts as a refusal. To the schedd that forwarded an order from another
// cluster (command 146, the update carrying its remote parameters) every
// update is answered, and anything but 1 fails the attempt. A failed send is
// tried again up to the retry limit; a limit of -1 tries until the update is
// delivered or the daemon stops.
#include "api/common/UpdateOutboundTransaction.h"

class CkptUpdateData;

class CkptUpdateOutboundTransaction : public UpdateOutboundTransaction {
public:
    enum Receiver { Local, RemoteSchedd };

    CkptUpdateOutboundTransaction(CkptUpdateData* data, int retryLimit, Receiver to = Local);
    ~CkptUpdateOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    CkptUpdateData* data() const { return _data; }

private:
    CkptUpdateData* _data;
    Receiver _to;
};
