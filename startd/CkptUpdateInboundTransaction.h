#pragma once
// A base of the startd's handlers; it keeps the framework's filter.
#include "fwork/InboundTransAction.h"

class CkptUpdateData;

class CkptUpdateInboundTransaction : public InboundTransAction {
public:
    CkptUpdateInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~CkptUpdateInboundTransaction() override;

    // Reads the update into d, to the end of its record: 0 on success.
    int receiveData(CkptUpdateData* d);
};
