#pragma once
// A user's request for a reservation, and what the schedd fills in before it
// hands the request to the central manager: the number, its host, the
// requesting user and whether that user is an administrator.
#include <ctime>

#include "api/common/CmdParms.h"
#include "util/String.h"
#include "util/Vector.h"

enum QV_reservation_data : int {
    RESERVATION_BY_NODE = 1,
    RESERVATION_BY_HOSTLIST = 2,
    RESERVATION_BY_JOBSTEP = 9,
};

class QvMakeReservationParms : public CmdParms {
public:
    explicit QvMakeReservationParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
    ~QvMakeReservationParms() override;

    QV_Type sub_type() const override { return QV_MakeReservationParmsType; }
    const char* type_name() const override { return "QvMakeReservationParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // The request under debug flag 0x100000000 (reservations), one line per field.
    void printData() const;

    time_t start = 0;
    int duration = 0;  // seconds
    QV_reservation_data dataType = RESERVATION_BY_NODE;
    int nodeCount = 0;
    Vector<string> hostList{0, 5};
    string jobStep;
    int mode = 0;
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    string owner;
    string group;
    int bind = 0;
    // Filled in by the schedd.
    int reservationNumber = 0;
    string scheddHost;
    string userName;
    int isAdministrator = 0;
};
