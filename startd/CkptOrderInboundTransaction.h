#pragma once
// A base of the startd's handlers; it keeps the framework's filter.
#include "fwork/QvUserCommand.h"

class CkptParms;

class CkptOrderInboundTransaction : public QvUserCommand {
public:
    CkptOrderInboundTransaction(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}
    ~CkptOrderInboundTransaction() override;

    // Reads the order into p, to the end of its record, and checks its
    // seal: 0 when p holds a good order, else nonzero (logged).
    int receiveData(CkptParms* p);
};
