// The reservation exchange with the central manager: the schedd sends its set
// and the end marker -1, then takes the manager's set, replacing same ids and
// keeping new numbers from being handed out again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "SpoolFixtures.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "job/Reservation.h"
#include "queue/ReservationQueue.h"
#include "schedd/SendAllReservationsInboundTransaction.h"
#include "sdo/Element.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

using namespace scheddtest;

namespace {

constexpr const char* Cm = "rs-cm";

Reservation* make(const char* id, long start) {
    Reservation* r = new Reservation(string(id));
    r->get_ref("test");
    r->startTime(start);
    return r;
}

// What the schedd sent: reservation ids and start times, then the
// marker's value (-99: none).
struct Sent {
    std::vector<std::pair<std::string, long>> reservations;
    int marker = -99;
};

Sent exchange(const std::vector<std::pair<const char*, long>>& fromCm, const char* peer = Cm) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    QvStream client(new FileDesc(sv[0]), 30);
    QvStream server(new FileDesc(sv[1]), 30);
    client.encode();
    // The request record holds only the command, read before the transaction runs.
    int command = 131;
    client.route(command);
    client.endofrecord(TRUE);
    for (auto& [id, start] : fromCm) {
        Reservation* r = make(id, start);
        client.route(static_cast<Element*>(r));
        r->rel_ref("test");
    }
    Element* end = Element::allocate_int(-1);
    client.route(end);
    end->deallocate();
    client.endofrecord(TRUE);
    shutdown(sv[0], SHUT_WR);
    server.decode();
    EXPECT_TRUE(server.route(command));
    CommandDriver<SendAllReservationsInboundTransaction>::run(server, Machine::get_machine(peer), nullptr);
    shutdown(sv[1], SHUT_WR);
    client.decode();
    Sent sent;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(client, e) || e == nullptr) break;
        if (Reservation* r = dynamic_cast<Reservation*>(e)) {
            sent.reservations.emplace_back(r->id().c_str(), static_cast<long>(r->startTime()));
            Element::discard(e);
            continue;
        }
        int v = -98;
        e->to_int(v);
        sent.marker = v;
        Element::discard(e);
        break;
    }
    return sent;
}

}  // namespace

TEST(SyncReservations, TheSetsAreExchangedAndSameIdsReplaced) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    ASSERT_EQ(d.readQueues(), 0);
    d.setNegotiatorQueue(new MachineQueue(), Machine::get_machine(Cm));
    for (auto [id, start] : {std::pair<const char*, long>{"rs.a.3.r", 100}, {"rs.a.4.r", 200}}) {
        Reservation* r = make(id, start);
        ASSERT_EQ(d.spool().reservationQueue()->store(*r), 0);
        d.spool().reservationTree().emplace(id, r);
    }
    const int next = d.spool().reservationQueue()->peekNextID();

    // A stranger gets nothing and changes nothing.
    Sent none = exchange({{"rs.a.9.r", 1}}, "rs-other");
    EXPECT_TRUE(none.reservations.empty());
    EXPECT_EQ(d.spool().reservationTree().size(), 2u);

    Sent sent = exchange({{"rs.a.4.r", 900}, {"rs.a.12.r", 300}, {"rs.a.1.r", 50}});
    EXPECT_EQ(sent.reservations, (std::vector<std::pair<std::string, long>>{{"rs.a.3.r", 100}, {"rs.a.4.r", 200}}));
    EXPECT_EQ(sent.marker, -1);

    std::vector<std::pair<std::string, long>> tree, spooled;
    for (auto& e : d.spool().reservationTree()) tree.emplace_back(e.first, static_cast<long>(e.second->startTime()));
    d.spool().reservationQueue()->scan([&](Reservation* r) {
        spooled.emplace_back(r->id().c_str(), static_cast<long>(r->startTime()));
        Element::discard(r);
        return 0;
    });
    const std::vector<std::pair<std::string, long>> expected{
        {"rs.a.1.r", 50}, {"rs.a.12.r", 300}, {"rs.a.3.r", 100}, {"rs.a.4.r", 900}};
    EXPECT_EQ(tree, expected);
    std::sort(spooled.begin(), spooled.end());
    EXPECT_EQ(spooled, expected);
    // Number 12 is taken; a lower one never moves the counter back.
    EXPECT_EQ(d.spool().reservationQueue()->peekNextID(), std::max(next, 13));
}
