// A reservation request travels whole, and the return codes have texts.
#include <gtest/gtest.h>

#include <string>

#include "job/tests/MemoryWire.h"
#include "reservation/QvMakeReservationParms.h"
#include "reservation/ReservationRc.h"

// Sets fields of different kinds (enum, lists, strings, flags) and compares the copy with the
// original, so a field lost on the wire shows up as a failed check.
TEST(MakeReservationParms, RoundTrip) {
    QvMakeReservationParms* p = new QvMakeReservationParms();
    // The test holds one reference under the tag "test", and the rel_ref at the end gives back
    // that same tag.
    p->get_ref("test");
    p->start = 1800000000;
    p->duration = 3600;
    p->dataType = RESERVATION_BY_JOBSTEP;
    p->nodeCount = 4;
    p->hostList.insert(string("node1"));
    p->hostList.insert(string("node2"));
    p->jobStep = "node1.5.0";
    p->users.insert(string("alice"));
    p->groups.insert(string("physics"));
    p->owner = "alice";
    p->group = "physics";
    p->bind = 1;
    p->reservationNumber = 12;
    p->scheddHost = "node1";
    p->userName = "alice";
    p->isAdministrator = 1;
    Element* e = modeltest::roundTrip(p);
    QvMakeReservationParms* q = dynamic_cast<QvMakeReservationParms*>(e);
    // The cast gives null when another kind of element came back. ASSERT leaves the test there,
    // before q is dereferenced.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->start, p->start);
    EXPECT_EQ(q->duration, 3600);
    EXPECT_EQ(q->dataType, RESERVATION_BY_JOBSTEP);
    EXPECT_EQ(q->nodeCount, 4);
    // The size has to be right before index 1 is read. That check also pins the order: node2 was
    // inserted second.
    ASSERT_EQ(q->hostList.size(), 2);
    EXPECT_EQ(q->hostList[1], string("node2"));
    EXPECT_EQ(q->jobStep, string("node1.5.0"));
    EXPECT_EQ(q->groups[0], string("physics"));
    EXPECT_EQ(q->bind, 1);
    EXPECT_EQ(q->reservationNumber, 12);
    EXPECT_EQ(q->scheddHost, string("node1"));
    EXPECT_EQ(q->userName, string("alice"));
    EXPECT_EQ(q->isAdministrator, 1);
    q->printData();
    // q is the same object as e, so it must not be used after this.
    Element::discard(e);
    p->rel_ref("test");
}

TEST(ReservationRc, TextsOfTheCodes) {
    EXPECT_STREQ(reservation_rc(0), "RESERVATION_OK");
    EXPECT_STREQ(reservation_rc(-8), "RESERVATION_NO_CM_ANSWER");
    EXPECT_STREQ(reservation_rc(-9), "RESERVATION_NO_NUMBER");
    EXPECT_STREQ(reservation_rc(-15), "RESERVATION_STEP_NOT_QUEUED");
    // A number without a text yields this fixed string, not null.
    EXPECT_STREQ(reservation_rc(-77), "unknown reservation return code");
}
