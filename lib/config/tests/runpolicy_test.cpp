/*
 * Sends run policies and machine group instances through an in-memory stream and checks what
 * arrives at the other end. The route word, set on the encoder before route(), decides whether the
 * whole object goes or just the variables whose change bits are set. Tests of the second kind
 * therefore clear the bits first and then make the changes they expect to see. Objects made here
 * are held with get_ref("test") and dropped with rel_ref("test"), while decoded ones go back
 * through Element::discard().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "config/QvRunpolicy.h"
#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"

namespace {
// Both streams work on the one datum d: out fills it and in reads it back.
struct Wire {
    datum d{};
    std::unique_ptr<QvStream> out{new QvStream(&d, XDR_ENCODE)};
    std::unique_ptr<QvStream> in;
    // The streams go before the buffer is freed. Left to the member destructors, they would be
    // destroyed after this body, with d.dptr already gone.
    ~Wire() {
        out.reset();
        in.reset();
        std::free(d.dptr);
    }
    // Call it once the encoding is finished. It closes the record, opens the decoder on the bytes
    // and gives it the encoder's route word, so that both ends follow the same route.
    QvStream& reader() {
        out->endofrecord(TRUE);
        in.reset(new QvStream(&d, XDR_DECODE));
        in->routeFlag(out->routeFlag());
        return *in;
    }
};

QvRunpolicy* makePolicy() {
    auto* p = new QvRunpolicy;
    p->get_ref("test");
    p->set_max_starters(4);
    p->set_start_expr("free_real_memory > 10");
    for (const char* n : {"small", "data_stage"}) {
        auto* c = new QvRunclass(n, p);
        c->set_max_jobs(2);
        p->add_runclass(c);
    }
    return p;
}
}  // namespace

TEST(QvRunpolicy, FullRouteCarriesEverythingAndDecodes) {
    QvRunpolicy* p = makePolicy();
    p->get_runclass("small")->add_step("h.1.0");
    // No change bit is left set, so whatever arrives below was sent because of the route and not
    // because it had changed.
    p->resetChangeBits();
    Wire w;
    w.out->routeFlag(0x2100001f);  // not a report route
    Element* e = p;
    ASSERT_TRUE(w.out->route(e));
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(w.reader(), got));
    auto* q = dynamic_cast<QvRunpolicy*>(got);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->max_starters(), 4);
    EXPECT_EQ(q->start_expr(), "free_real_memory > 10");
    ASSERT_EQ(q->runclasses().size(), 2);
    ASSERT_NE(q->get_runclass("small"), nullptr);
    EXPECT_EQ(q->get_runclass("small")->max_jobs(), 2);
    EXPECT_EQ(q->get_runclass("small")->step_list().size(), 1);
    Element::discard(got);
    p->rel_ref("test");
}

TEST(QvRunpolicy, ReportRouteCarriesOnlyChanges) {
    QvRunpolicy* p = makePolicy();
    p->resetChangeBits();
    p->set_starters_inuse(1);
    p->get_runclass("data_stage")->add_flags(QvRunclass::RunclassDrain);
    Wire w;
    w.out->routeFlag(0x4c000014);
    ASSERT_TRUE(QvRunpolicy::isReportRoute(*w.out));
    Element* e = p;
    ASSERT_TRUE(w.out->route(e));
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(w.reader(), got));
    auto* q = dynamic_cast<QvRunpolicy*>(got);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->starters_inuse(), 1);
    EXPECT_EQ(q->max_starters(), 1);  // not sent: the default stays
    EXPECT_EQ(q->start_expr(), "T");
    ASSERT_EQ(q->runclasses().size(), 2);  // the list goes whole, items by their bits
    EXPECT_EQ(q->get_runclass("data_stage")->flags(), QvRunclass::RunclassDrain);
    // The sender holds 2, but that bit was cleared, so the decoded class keeps its default of -1.
    EXPECT_EQ(q->get_runclass("data_stage")->max_jobs(), -1);
    Element::discard(got);
    p->rel_ref("test");
}

TEST(QvRunpolicy, RouteWords) {
    // Both ends of the word count: 0x4c000014 is a report route, while 0x4c000015 and 0x3c000014
    // are not.
    struct Case {
        unsigned word;
        bool report;
    } cases[] = {{0x43000014, true}, {0x4c000014, true}, {0x4b000014, true},
                 {0x42000014, false}, {0x4c000015, false}, {0x3c000014, false}};
    for (auto c : cases) {
        datum d{};
        QvStream s(&d, XDR_ENCODE);
        s.routeFlag(c.word);
        EXPECT_EQ(QvRunpolicy::isReportRoute(s), c.report) << std::hex << c.word;
    }
}

TEST(QvMachineGroupInstance, FullMarkingLeavesSwapSpaceOutAndNamesAreGenerated) {
    auto* g = new QvMachineGroup("+g1");
    g->get_ref("test");
    // Each call uses up a number, even though no instance has been added yet.
    EXPECT_EQ(g->generateInstanceName(), "+g1.1");
    EXPECT_EQ(g->generateInstanceName(), "+g1.2");
    auto* i = new QvMachineGroupInstance;
    g->addInstance(i);
    EXPECT_EQ(g->instanceCount(), 1);
    EXPECT_EQ(i->addMember(string("node1")), 1);
    // Member names are compared without regard to case, so NODE1 is a duplicate of node1 and
    // nothing is added.
    EXPECT_EQ(i->addMember(string("NODE1")), 0);
    i->setChangeBits();
    EXPECT_TRUE(i->changeBits().isSet(QV_VarMachineGroupInstanceName));
    EXPECT_TRUE(i->changeBits().isSet(QV_VarMachineGroupInstanceMembers));
    EXPECT_FALSE(i->changeBits().isSet(QV_VarMachineGroupInstanceSwapSpace));

    Wire w;
    w.out->routeFlag(0x4b000014);
    // Clears the marks, including the one from adding node1, so that the level set next is the one
    // change to travel.
    i->resetChangeBits();
    i->set_level("5.1");
    Element* e = i;
    ASSERT_TRUE(w.out->route(e));
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(w.reader(), got));
    auto* j = dynamic_cast<QvMachineGroupInstance*>(got);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->level(), "5.1");
    EXPECT_EQ(j->size(), 0);  // the members did not change
    Element::discard(got);
    g->rel_ref("test");
}
