// The job queue summary record: its name and five counts travel in the
// tagged form under their own attribute numbers, and the type makes new
// records when one is decoded.
#include <gtest/gtest.h>

#include "MemoryWire.h"
#include "job/JobSummary.h"
#include "sdo/Element.h"

namespace {

TEST(JobSummary, NameAndCountsRoundTripUnderTheirNumbers) {
    auto* s = new JobSummary(string("alice"));
    s->set_running_count(1);
    s->set_pending_count(2);
    s->set_waiting_count(3);
    s->set_held_count(4);
    s->set_preempted_count(5);
    // The same record goes through both routes, so a count missing from either one shows in its
    // own trace.
    for (RouteFlag_t route : {RouteFlag_t(0xC10000E7), RouteFlag_t(0xC80000E7)}) {
        SCOPED_TRACE(route);
        Element* got = modeltest::roundTrip(s, route);
        ASSERT_NE(got, nullptr);
        // The type is checked first because the cast below is a static one and would not notice
        // another class.
        ASSERT_EQ(got->sub_type(), QV_JobSummaryType);
        auto* back = static_cast<JobSummary*>(got);
        EXPECT_EQ(back->get_name(), "alice");
        const struct {
            QV_Specification spec;
            int value;
        } counts[] = {{QV_VarJobSummaryRunningCount, 1},
                      {QV_VarJobSummaryPendingCount, 2},
                      {QV_VarJobSummaryWaitingCount, 3},
                      {QV_VarJobSummaryHeldCount, 4},
                      {QV_VarJobSummaryPreemptedCount, 5}};
        for (const auto& c : counts) {
            Element* e = back->fetch(c.spec);
            ASSERT_NE(e, nullptr) << c.spec;
            // No expected count is -1, so a to_int that left v untouched would be noticed.
            int v = -1;
            e->to_int(v);
            EXPECT_EQ(v, c.value) << c.spec;
            // An element from fetch belongs to the caller, who has to give it back; the same holds
            // for the name and the key below.
            e->deallocate();
        }
        Element* name = back->fetch(QV_VarJobSummaryName);
        ASSERT_NE(name, nullptr);
        string text;
        name->to_string(text);
        EXPECT_EQ(text, "alice");
        name->deallocate();
        Element* key = back->key();
        // The key comes from the decoded record and is matched against the original, so both must
        // name the same summary.
        EXPECT_TRUE(s->matches(key));
        key->deallocate();
        Element::discard(got);
    }
    // The numbers are part of the stored and sent form. Pinning the first and the last catches an
    // entry put in or taken out between them.
    EXPECT_EQ(static_cast<int>(QV_VarJobSummaryName), 151001);
    EXPECT_EQ(static_cast<int>(QV_VarJobSummaryPreemptedCount), 151006);
    Element::discard(s);
}

}  // namespace
