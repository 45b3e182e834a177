/*
 * Describes the reservation request to the attribute system and prints it for debugging. A static
 * initializer registers the class under its type constant when the program loads this code. The
 * attribute table ties each data member to an attribute id and a text name, and attributeTable()
 * hands out that same table for every object. Printing reads the members directly and doesn't go
 * through the table.
 */
#include "reservation/QvMakeReservationParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "util/dprintf.h"

namespace {
// The lambda is run for its side effect: initializing this constant is what installs the type,
// without any explicit call.
const bool installed = [] {
    TypeRegistry::install<QvMakeReservationParms>(QV_MakeReservationParmsType);
    return true;
}();

// Puts single spaces between the items; an empty vector gives an empty string.
std::string joined(const Vector<string>& v) {
    std::string s;
    for (int i = 0; i < v.size(); ++i) {
        if (i > 0) s += " ";
        s += v[i].c_str();
    }
    return s;
}
}  // namespace

QvMakeReservationParms::~QvMakeReservationParms() = default;

// The table is built on the first call and shared from then on. A new data member needs its own
// attr entry here to be part of the table; CmdParms is named as the base class.
const AttributeTable& QvMakeReservationParms::table() {
    typedef QvMakeReservationParms P;
    static const AttributeTable t = AttributeTable::of<P, CmdParms>(
        attr<&P::start>(QV_VarReservationParmsStartTime, "start_time"),
        attr<&P::duration>(QV_VarReservationParmsDuration, "duration"),
        attr<&P::dataType>(QV_VarReservationParmsDataType, "data_type"),
        attr<&P::nodeCount>(QV_VarReservationParmsNodeCount, "node_count"),
        attr<&P::hostList>(QV_VarReservationParmsHostList, "host_list"),
        attr<&P::jobStep>(QV_VarReservationParmsJobStep, "job_step"), attr<&P::mode>(QV_VarReservationParmsMode, "mode"),
        attr<&P::users>(QV_VarReservationParmsUsers, "users"), attr<&P::groups>(QV_VarReservationParmsGroups, "groups"),
        attr<&P::owner>(QV_VarReservationParmsOwner, "owner"), attr<&P::group>(QV_VarReservationParmsGroup, "group"),
        attr<&P::bind>(QV_VarReservationParmsBind, "bind"),
        attr<&P::reservationNumber>(QV_VarReservationParmsNumber, "reservation_number"),
        attr<&P::scheddHost>(QV_VarReservationParmsScheddHost, "schedd_host"),
        attr<&P::userName>(QV_VarReservationParmsUserName, "user_name"),
        attr<&P::isAdministrator>(QV_VarReservationParmsIsAdministrator, "is_administrator"));
    return t;
}

void QvMakeReservationParms::printData() const {
    // The flag is bit 32, so it needs a 64-bit type; a 32-bit int would lose it.
    const uint64_t f = 0x100000000ULL;
    // The width of time_t depends on the platform, so the cast makes the argument match %lld.
    dprintfx(f, "RES: Reservation request: start time %lld, duration %d seconds\n", static_cast<long long>(start),
             duration);
    dprintfx(f, "RES: Reservation request: data type %d, node count %d, mode %d, bind %d\n",
             static_cast<int>(dataType), nodeCount, mode, bind);
    // The temporary string from joined lives until the call ends, so its c_str() stays valid while
    // the line is printed.
    dprintfx(f, "RES: Reservation request: host list: %s\n", joined(hostList).c_str());
    dprintfx(f, "RES: Reservation request: job step: %s\n", jobStep.c_str());
    dprintfx(f, "RES: Reservation request: users: %s; groups: %s\n", joined(users).c_str(), joined(groups).c_str());
    dprintfx(f, "RES: Reservation request: owner %s, group %s\n", owner.c_str(), group.c_str());
    dprintfx(f, "RES: Reservation request: number %d, schedd host %s, user %s, administrator %d\n", reservationNumber,
             scheddHost.c_str(), userName.c_str(), isAdministrator);
}
