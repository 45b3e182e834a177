// The central manager's changed reservations: new ones are stored and added,
// known ones replaced under the same spool record, and an occurrence change
// touches only the reservation's first occurrence.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "SpoolFixtures.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "job/Reservation.h"
#include "queue/ReservationQueue.h"
#include "schedd/ChangeReservationInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

using namespace scheddtest;

namespace {

constexpr const char* Cm = "rc-cm";

struct Rig {
    SpoolDir dir;
    SpoolDaemon d{dir.path};
    Rig() {
        EXPECT_EQ(d.createQueues(), 0);
        EXPECT_EQ(d.readQueues(), 0);
        d.setNegotiatorQueue(new MachineQueue(), Machine::get_machine(Cm));
    }
    Reservation* in(const char* id) {
        auto& t = d.spool().reservationTree();
        auto it = t.find(id);
        return it == t.end() ? nullptr : it->second;
    }
    // Spooled id and start time of each record.
    std::vector<std::pair<std::string, long>> spooled() {
        std::vector<std::pair<std::string, long>> v;
        d.spool().reservationQueue()->scan([&](Reservation* r) {
            v.emplace_back(r->id().c_str(), static_cast<long>(r->startTime()));
            Element::discard(r);
            return 0;
        });
        return v;
    }
};

// Sends the reservation (none: a record without one); the answer, -99 when none.
int change(const char* id, long start, int occurrence, const char* peer = Cm, bool object = true) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    QvStream client(new FileDesc(sv[0]), 30);
    QvStream server(new FileDesc(sv[1]), 30);
    client.encode();
    Reservation* r = new Reservation(string(id));
    r->get_ref("test");
    r->startTime(start);
    r->occurrenceId(occurrence);
    if (object) client.route(static_cast<Element*>(r));
    client.endofrecord(TRUE);
    r->rel_ref("test");
    shutdown(sv[0], SHUT_WR);
    server.decode();
    CommandDriver<ChangeReservationInboundTransaction>::run(server, Machine::get_machine(peer), nullptr);
    shutdown(sv[1], SHUT_WR);
    client.decode();
    int ack = -99;
    if (!xdr_int(client.xdrs(), &ack)) ack = -99;
    return ack;
}

}  // namespace

TEST(ChangeReservation, NewIdsAreStoredAndKnownOnesReplacedInPlace) {
    Rig rig;
    EXPECT_EQ(change("rchost.1.r", 100, -1), 0);
    Reservation* first = rig.in("rchost.1.r");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rig.spooled(), (std::vector<std::pair<std::string, long>>{{"rchost.1.r", 100}}));

    EXPECT_EQ(change("rchost.1.r", 200, -1), 0);
    ASSERT_NE(rig.in("rchost.1.r"), nullptr);
    EXPECT_EQ(rig.in("rchost.1.r")->startTime(), 200);
    EXPECT_EQ(rig.d.spool().reservationTree().size(), 1u);
    EXPECT_EQ(rig.spooled(), (std::vector<std::pair<std::string, long>>{{"rchost.1.r", 200}}));
}

TEST(ChangeReservation, AnOccurrenceChangesOnlyTheFirstOccurrence) {
    Rig rig;
    EXPECT_EQ(change("rchost.2.r", 100, -1), 0);
    EXPECT_EQ(change("rchost.2.r", 500, 3), 0);
    Reservation* r = rig.in("rchost.2.r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->startTime(), 100);
    ASSERT_NE(r->firstOccurrence(), nullptr);
    EXPECT_EQ(r->firstOccurrence()->startTime(), 500);
    EXPECT_EQ(r->firstOccurrence()->occurrenceId(), 3);
    EXPECT_EQ(rig.spooled(), (std::vector<std::pair<std::string, long>>{{"rchost.2.r", 100}}));

    // An occurrence of an unknown reservation is answered and dropped.
    EXPECT_EQ(change("rchost.9.r", 500, 3), 0);
    EXPECT_EQ(rig.in("rchost.9.r"), nullptr);
    EXPECT_EQ(rig.spooled().size(), 1u);
}

TEST(ChangeReservation, NoObjectOrAStrangerChangesNothing) {
    Rig rig;
    EXPECT_EQ(change("rchost.3.r", 100, -1, Cm, false), -99);
    EXPECT_EQ(change("rchost.3.r", 100, -1, "rc-other"), -99);
    EXPECT_EQ(rig.in("rchost.3.r"), nullptr);
    EXPECT_TRUE(rig.spooled().empty());
}
