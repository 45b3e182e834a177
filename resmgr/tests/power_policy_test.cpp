// Timed power policies: which texts share a manager, the nodes a manager
// holds, the lookup of a node's manager, and the references that keep a
// manager alive after the list let it go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reservation/PowerPolicyText.h"
#include "resmgr/PowerPolicyManager.h"
#include "resmgr/PowerPolicyManagerList.h"
#include "resmgr/ResMgrDaemon.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// Drives the policy list through adding, lookup and removal of nodes, then checks a manager's
// reference count and two crontab dumps. Nodes whose texts parse alike meet in one manager, so
// tests compare manager pointers and the list's size instead of texts. Names are copied here in
// the manager's own order, which makes the comparisons check order as well as membership.
std::vector<std::string> nodesOf(PowerPolicyManager* m) {
    std::vector<std::string> out;
    for (int i = 0; i < m->node_list.size(); ++i) out.emplace_back(m->node_list[i].data());
    return out;
}

TEST(PowerPolicies, TextsShareAManagerOnlyWhenTheyParseToTheSameRecord) {
    const struct {
        const char* first;
        const char* second;
        bool shared;
    } rows[] = {
        {"0 8 * * 1-5 60", "0 8 * * 1-5 60", true},
        {"0 8 * * 1-5 60", "0 8 * * 1,2,3,4,5 60", true},  // the same values, written otherwise
        {"0 8 * * 1-5 60", "0 8 * * 1,3 60", false},       // every value counts, not the first alone
        {"0 8 * * 1-5 60", "0 8 * * 1-5 90", false},       // another duration
        {"0 8 * * * 60", "0 8 * * 0 60", false},           // an open field against a set one
        {"0 8 * * * 60", "0 8 * * * 60", true},            // the same fields open
        {"bad", "bad", false},                             // texts that do not parse never match
    };
    // A new list for each row keeps managers of earlier rows out of the count. For "1-5" against
    // "1,2,3,4,5" the size is 1 and both lookups give one pointer; for "bad" twice, both nodes are
    // still accepted with 0 but get a manager each.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.first) + " / " + r.second);
        PowerPolicyManagerList list;
        EXPECT_EQ(list.addNode(string("n1"), string(r.first), false, 0), 0);
        EXPECT_EQ(list.addNode(string("n2"), string(r.second), false, 0), 0);
        EXPECT_EQ(list.size(false), r.shared ? 1 : 2);
        EXPECT_EQ(list.findMachinePMO(string("n1")) == list.findMachinePMO(string("n2")), r.shared);
    }
}

TEST(PowerPolicies, NodesJoinAndLeaveTheirManagerInOrder) {
    PowerPolicyManagerList list;
    EXPECT_EQ(list.addNode(string("n1"), string("0 8 * * 1-5 60"), false, 0), 0);
    EXPECT_EQ(list.addNode(string("n2"), string("0 8 * * 1-5 60"), false, 0), 0);
    EXPECT_EQ(list.addNode(string("n3"), string("0 8 * * 1-5 60"), false, 0), 0);
    // A node already under the same text gives 1 and is not entered twice: further down, one
    // removal is enough and the second finds nothing.
    EXPECT_EQ(list.addNode(string("n2"), string("0 8 * * 1-5 60"), false, 0), 1);
    // Under a second text as well (a reconfiguration takes it from the first).
    EXPECT_EQ(list.addNode(string("n2"), string("30 20 * * * 120"), true, POWER_BY_RECONFIG), 0);
    ASSERT_EQ(list.size(false), 2);
    PowerPolicyManager* first = list._power_policies[0];
    PowerPolicyManager* second = list._power_policies[1];
    EXPECT_EQ(first->getPowerFlag(), 0);
    EXPECT_TRUE(second->isAddByReconfig());
    EXPECT_EQ(second->getPowerManagementDuration(), 120);
    // n2 is now in both managers, and the lookup gives the one earlier in the list. Only after its
    // removal there does the same lookup give the second.
    EXPECT_EQ(list.findMachinePMO(string("n2")), first);
    EXPECT_EQ(list.findMachinePMO(string("n9")), nullptr);

    first->writeLock();
    EXPECT_EQ(first->removeNode(string("n2")), 0);
    EXPECT_EQ(first->removeNode(string("n2")), -1);
    first->unLock();
    EXPECT_EQ(nodesOf(first), (std::vector<std::string>{"n1", "n3"}));
    EXPECT_EQ(list.findMachinePMO(string("n2")), second);
}

TEST(PowerPolicies, AManagerAQueueEntryHoldsOutlivesTheList) {
    PowerPolicyManager* kept = nullptr;
    {
        PowerPolicyManagerList list;
        list.addNode(string("n1"), string("0 8 * * 1-5 60"), false, 0);
        kept = list._power_policies[0];
        // The reference is taken while the list still holds the manager. The list's end gives up
        // its own, which leaves the count of 1 checked below.
        kept->get_ref("test");
    }
    EXPECT_EQ(kept->display_ref(), 1);
    EXPECT_EQ(nodesOf(kept), (std::vector<std::string>{"n1"}));
    // This gives back the last reference, so kept must not be used afterwards.
    kept->rel_ref("test");
}

TEST(PowerPolicies, TheCrontabDumpTellsMissingAndOpenRecords) {
    PowerPolicyManager bad(string("nonsense"));
    EXPECT_EQ(bad.printCrontabTime(), 1);
    // Five open fields and a duration of 5: the duration alone does not make the record count as
    // set, so the result is 2.
    PowerPolicyManager open(string("* * * * * 5"));
    EXPECT_EQ(open.printCrontabTime(), 2);
    PowerPolicyManager set(string("0 8 * * 1-5 60"));
    EXPECT_EQ(set.printCrontabTime(), 0);
    EXPECT_NE(set.getFirst(), 0);
}

TEST(PowerPolicies, TheValidatingCrontabDumpStopsAtTheFirstValueOutOfRange) {
    ResMgrDaemon d;
    // Each array ends at -1, so 0 is an ordinary value: minutes holds 0 and 30. Hour 24 lies just
    // above the range 0 to 23, and day of month 0 just below 1 to 31.
    int minutes[] = {0, 30, -1}, hours24[] = {24, -1}, dom0[] = {0, -1}, dow[] = {1, 5, -1};
    QV_crontab_time bad_hour;
    bad_hour.minutes = minutes;
    bad_hour.hours = hours24;
    QV_crontab_time bad_day;
    bad_day.dom = dom0;
    QV_crontab_time good;
    good.minutes = minutes;
    good.dow = dow;
    // Fields left unassigned count as open. Here that is all of them, which gives 2, while good
    // with two fields set gives 0.
    QV_crontab_time open;
    {
        LogCapture log(D_FULLDEBUG);
        // Minutes are checked and printed first; 24 then ends the dump with 3 before a line for
        // hours is written.
        EXPECT_EQ(d.PrintCrontabTime(&bad_hour), 3);
        const std::string text = log.take();
        EXPECT_NE(text.find("ENERGY: minutes[0] = 0\nENERGY: minutes[1] = 30\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("hours"), std::string::npos) << text;
    }
    EXPECT_EQ(d.PrintCrontabTime(&bad_day), 3);
    EXPECT_EQ(d.PrintCrontabTime(&good), 0);
    EXPECT_EQ(d.PrintCrontabTime(&open), 2);
    EXPECT_EQ(d.PrintCrontabTime(nullptr), 1);
}

}  // namespace
