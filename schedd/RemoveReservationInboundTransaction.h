#pragma once
// The central manager's removal of a reservation, or of some occurrences of
// a recurring one; answers 0 done, -1 failure.
#include "schedd/InboundCmTransAction.h"
#include "util/String.h"
#include "util/Vector.h"

#include <ctime>

class RecurringSchedule;
class Reservation;

class RemoveReservationInboundTransaction : public InboundCmTransAction {
public:
    RemoveReservationInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~RemoveReservationInboundTransaction() override;

    void do_command() override;

    // The reservation's schedule from its start time; false when it has none.
    static bool scheduleOf(Reservation* r, RecurringSchedule& schedule);
    // The index of the occurrence under way at now, else of the next one (0
    // when there is none).
    static int currentOccurrence(Reservation* r, time_t now);

private:
    int remove(const string& id, int endTime, int type, Vector<int>& canceled);
    void answer(int rc);
};
