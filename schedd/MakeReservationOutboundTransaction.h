#pragma once
// MakeReservationCmd (123) to the central manager: the request, then one int
// back. Sent at most retry_max + 1 times; the requester's event is posted with
// the answer (-8 when none came) when the transaction goes.
#include "fwork/OutboundTransAction.h"

class Event;
class QvMakeReservationParms;

class MakeReservationOutboundTransaction : public OutboundTransAction {
public:
    // Neither the request nor the event is owned; both outlive the transaction.
    MakeReservationOutboundTransaction(QvMakeReservationParms* request, Event* event);
    ~MakeReservationOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    int retryCount() const { return retry_count; }
    int returnCode() const { return return_code; }

private:
    int retry_count = 0;
    int retry_max = 2;
    int return_code = -8;
    Event* return_code_from_CM;
    QvMakeReservationParms* reservation_request;
};
