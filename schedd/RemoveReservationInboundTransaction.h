#pragma once
// The central manager's removal of a reservation, or of some occurrences of
// a recurring one; answers 0 done, -1 failure.
#include "schedd/InboundCmTransAction.h"
#include "util/String.h"
#include "util/Vector.h"

class Reservation;

class RemoveReservationInboundTransaction : public InboundCmTransAction {
public:
    RemoveReservationInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~RemoveReservationInboundTransaction() override;

    void do_command() override;

private:
    int remove(const string& id, int endTime, int type, Vector<int>& canceled);
    void answer(int rc);
};
