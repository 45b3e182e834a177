// The central manager's removal of reservations: whole one-time ones leave the
// tree and the spool with a history record, canceled occurrences of a
// recurring one are recorded once and the reservation stays.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "SpoolFixtures.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "job/Reservation.h"
#include "queue/ReservationQueue.h"
#include "schedd/RemoveReservationInboundTransaction.h"
#include "schedd/ReservationHistoryFile.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

using namespace scheddtest;

namespace {

// Sends removal requests over a socket pair to a daemon with a real spool, then compares the tree,
// the spool and the history file. Rig builds the daemon and files reservations in both places, and
// removal plays the client, running the transaction in the same thread between sending and reading
// the answer. Requests come from this machine unless a test names another peer, and Rig registers
// the same name as the daemon's central manager.
constexpr const char* Cm = "rr-cm";

struct Rig {
    SpoolDir dir;
    SpoolDaemon d{dir.path};
    std::string historyPath = dir.file("reservation_history");
    Rig() {
        // The queues have to be created and read before add can store a reservation in the spool.
        EXPECT_EQ(d.createQueues(), 0);
        EXPECT_EQ(d.readQueues(), 0);
        d.setNegotiatorQueue(new MachineQueue(), Machine::get_machine(Cm));
        d.processFlags(RkDaemon::KeepReservationHistory);
        d.reservationHistoryFile(string(historyPath.c_str()));
    }
    Reservation* add(const char* id, Reservation::reservation_type type) {
        Reservation* r = new Reservation(string(id));
        r->get_ref("test");
        r->reservationType(type);
        r->startTime(1700000000);
        // Stored in the spool and entered in the tree under the same id, so a test can tell
        // whether a removal reached both.
        EXPECT_EQ(d.spool().reservationQueue()->store(*r), 0);
        d.spool().reservationTree().emplace(id, r);
        return r;
    }
    std::vector<std::string> spooled() {
        std::vector<std::string> ids;
        // The scan hands the callback a reservation read from the spool, separate from the one in
        // the tree, and the callback discards it once its id is copied. Returning 0 lets the scan
        // go on.
        d.spool().reservationQueue()->scan([&](Reservation* r) {
            ids.push_back(r->id().c_str());
            Element::discard(r);
            return 0;
        });
        return ids;
    }
    std::string history() {
        std::ifstream in(historyPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Sends the removal from peer (items cuts it); the answer, -99 when none.
int removal(const char* id, int type, std::vector<int> canceled, const char* peer = Cm, int items = 4) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    QvStream client(new FileDesc(sv[0]), 30);
    QvStream server(new FileDesc(sv[1]), 30);
    client.encode();
    string rid(id);
    int end = 1700003600;
    // The second argument is the vector's growth step, not a value: the list starts empty.
    Vector<int> list(0, 5);
    for (int k : canceled) list.insert(k);
    // The items go out in the order id, end time, type, list. With items = 2, for example, the
    // record ends after the end time and the type is missing.
    if (items > 0) client.route(rid);
    if (items > 1) client.route(end);
    if (items > 2) client.route(type);
    if (items > 3) client.route(list);
    client.endofrecord(TRUE);
    // Closing the sending side makes a server that wants more data than was sent meet the end of
    // the stream instead of waiting for the timeout.
    shutdown(sv[0], SHUT_WR);
    server.decode();
    CommandDriver<RemoveReservationInboundTransaction>::run(server, Machine::get_machine(peer), nullptr);
    // Likewise for the client: when the transaction wrote no answer, the read fails at once and
    // -99 stands.
    shutdown(sv[1], SHUT_WR);
    client.decode();
    int ack = -99;
    if (!xdr_int(client.xdrs(), &ack)) ack = -99;
    return ack;
}

}  // namespace

TEST(RemoveReservation, OneTimeAndFlexibleLeaveTreeAndSpoolWithOneHistoryRecord) {
    for (auto type : {Reservation::ONE_TIME, Reservation::FLEXIBLE}) {
        Rig rig;
        Reservation* r = rig.add("rrhost.4.r", type);
        rig.add("rrhost.5.r", Reservation::ONE_TIME);
        string expected;
        // Must be the end time that removal sends (1700003600), since the record is written with
        // it. The text is taken before the removal, after which r may no longer exist.
        r->setActualReservationEndTime(1700003600);
        r->getHistory(expected, -1);
        EXPECT_EQ(removal("rrhost.4.r", type, {}), 0);
        EXPECT_EQ(rig.d.spool().reservationTree().count("rrhost.4.r"), 0u);
        // The second reservation proves that the removal takes the named one and leaves its
        // neighbour in the spool.
        EXPECT_EQ(rig.spooled(), std::vector<std::string>{"rrhost.5.r"});
        EXPECT_EQ(rig.history(), std::string(expected.c_str()));
    }
}

TEST(RemoveReservation, CanceledOccurrencesAreRecordedOnceAndTheReservationStays) {
    Rig rig;
    Reservation* r = rig.add("rrhost.6.r", Reservation::RECURRING);
    r->canceledOccurrences().insert(3);
    string five;
    r->getHistory(five, 5);
    // Of the three entries, 3 is already canceled and -1 is no occurrence, so 5 alone is added and
    // recorded. The canceled set ends as 3, 5 and the history holds one text.
    EXPECT_EQ(removal("rrhost.6.r", Reservation::RECURRING, {3, 5, -1}), 0);
    ASSERT_EQ(rig.d.spool().reservationTree().count("rrhost.6.r"), 1u);
    ASSERT_EQ(r->canceledOccurrences().size(), 2);
    EXPECT_EQ(r->canceledOccurrences()[0], 3);
    EXPECT_EQ(r->canceledOccurrences()[1], 5);
    // Occurrence 5 is no longer pending once its text is in the file, so a later append cannot
    // write it a second time.
    EXPECT_EQ(r->historyPendingOccurrences().size(), 0);
    EXPECT_EQ(rig.spooled(), std::vector<std::string>{"rrhost.6.r"});
    EXPECT_EQ(rig.history(), std::string(five.c_str()));

    // Canceling the same occurrences again records nothing more.
    EXPECT_EQ(removal("rrhost.6.r", Reservation::RECURRING, {5}), 0);
    EXPECT_EQ(rig.history(), std::string(five.c_str()));
    EXPECT_EQ(r->canceledOccurrences().size(), 2);
}

TEST(RemoveReservation, FailuresAnswerMinusOneAndStrangersGetNothing) {
    Rig rig;
    rig.add("rrhost.7.r", Reservation::ONE_TIME);
    EXPECT_EQ(removal("rrhost.99.r", Reservation::ONE_TIME, {}), -1);
    // The list is the fourth item, so each of these records lacks at least that. The central
    // manager still gets -1, unlike the stranger below, who gets no answer.
    for (int items = 0; items < 4; ++items)
        EXPECT_EQ(removal("rrhost.7.r", Reservation::ONE_TIME, {}, Cm, items), -1) << items;
    EXPECT_EQ(removal("rrhost.7.r", Reservation::ONE_TIME, {}, "rr-other"), -99);
    EXPECT_EQ(rig.d.spool().reservationTree().count("rrhost.7.r"), 1u);
    EXPECT_EQ(rig.spooled(), std::vector<std::string>{"rrhost.7.r"});
    EXPECT_EQ(rig.history(), "");
}

TEST(RemoveReservation, ARecurringOneRemovedWholeRecordsTheOccurrenceUnderWay) {
    // Hourly starts from three hours before this hour began (local time).
    const time_t now = ::time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    lt.tm_min = 0;
    lt.tm_sec = 0;
    // mktime turns the local time with minute and second zeroed back into the start of the current
    // hour.
    const time_t hour = mktime(&lt);
    const struct {
        int duration;
        std::vector<int> list;
        int canceledBefore;  // -1: none
        int recorded;        // -1: nothing recorded
    } cases[] = {{7200, {}, -1, 3}, {7200, {-1}, -1, 3}, {0, {}, -1, 4}, {7200, {}, 3, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        Rig rig;
        Reservation* r = rig.add("rrhost.8.r", Reservation::RECURRING);
        r->startTime(hour - 3 * 3600);
        r->duration(c.duration);
        r->scheduleMinutes().insert(0);
        if (c.canceledBefore >= 0) r->canceledOccurrences().insert(c.canceledBefore);
        string expected;
        // Left empty when nothing is to be recorded, so the same comparison below then demands an
        // empty history file.
        if (c.recorded >= 0) r->getHistory(expected, c.recorded);
        EXPECT_EQ(removal("rrhost.8.r", Reservation::RECURRING, c.list), 0);
        EXPECT_EQ(rig.d.spool().reservationTree().count("rrhost.8.r"), 0u);
        EXPECT_TRUE(rig.spooled().empty());
        EXPECT_EQ(rig.history(), std::string(expected.c_str()));
    }
}
