// Configuration objects: defaults, currency, reading hooks; clusters,
// multiclusters, regions and machine groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/QvCluster.h"
#include "config/QvMCluster.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "thread/tests/LogCapture.h"

namespace {

// Checks configuration objects built in memory: what a bare object answers without readers, how
// currency, flags and change bits move, which calls take or give back references, and which locks
// a group traversal holds. The cases share state of the whole process, such as the installed
// readers, the global pass count and the multicluster vector. The cases that install readers or
// fill the vector therefore empty them again before they end.
TEST(QvConfigDefaults, BaseOperations) {
    QvConfig c("stanza");
    EXPECT_EQ(c.append(QV_VarMachineName, nullptr), 0);
    EXPECT_EQ(c.fetch_reference(nullptr), nullptr);
    EXPECT_EQ(c.getMyName(), "stanza");
    EXPECT_EQ(c.merge(nullptr), 1);
    EXPECT_EQ(c.isUptoDate(), 0);
    EXPECT_EQ(c.select_substanza_list(QV_MachineType), nullptr);
    EXPECT_EQ(&c.getMClusterVector(), &QvConfig::multiclusterVector());
    // Without readers reading fails.
    EXPECT_EQ(c.read(), 0);
    EXPECT_EQ(c.refresh(), 0);
    EXPECT_EQ(c.runConfigurator(), 0);

    QvConfigReaders r;
    // The 7 comes back only for an object named "stanza", so it proves both that the hook ran and
    // that it was handed this very object.
    r.read = [](QvConfig& cfg) { return cfg.getMyName() == "stanza" ? 7 : 0; };
    QvConfig::installReaders(r);
    EXPECT_EQ(c.read(), 7);
    // Readers are installed for the class, not for c, so an empty set goes back in or later cases
    // would read through this lambda.
    QvConfig::installReaders(QvConfigReaders{});
}

TEST(QvConfigDefaults, InsertReleasesTheElementAndGivesTheStoreResult) {
    QvConfig c("stanza");
    // The base table has no attributes: the store fails, the element goes.
    Element* e = Element::allocate_int(4);
    // The element is gone even though the result is 0, so the caller must not deallocate it after
    // a failed insert.
    EXPECT_EQ(c.insert(QV_VarMachineName, e), 0);
}

TEST(QvConfigDefaults, InUseWhenSomeoneBesidesTheMakerHoldsIt) {
    QvConfig* c = new QvConfig("held");
    // The first reference counts as the maker's, so a count of one is not yet in use and a count
    // of two is.
    c->get_ref(nullptr);
    EXPECT_FALSE(c->inUse());
    c->get_ref(nullptr);
    EXPECT_TRUE(c->inUse());
    c->rel_ref(nullptr);
    c->rel_ref(nullptr);
}

TEST(QvConfigCurrency, CurrentUntilTheNextPass) {
    QvConfig c("pass");
    EXPECT_TRUE(c.isCurrent());
    // The pre-increment matters: pass must hold the new global value. With the old one,
    // setConfigCount would leave c behind and isCurrent would stay false.
    const int pass = ++QvConfig::global_config_count;
    EXPECT_FALSE(c.isCurrent());
    c.setConfigCount(pass);
    EXPECT_TRUE(c.isCurrent());
    EXPECT_EQ(c.configCount(), pass);
}

TEST(QvMCluster, FlagRules) {
    QvMCluster m("remote");
    m.setFlags(2);
    // With flags 2, asking for 3 succeeds because one shared bit (2 & 3 = 2) is enough. Asking for
    // 1 shares none, and asking for 0 names no bit at all.
    EXPECT_TRUE(m.flagIsSet(3));
    EXPECT_FALSE(m.flagIsSet(1));
    EXPECT_FALSE(m.flagIsSet(0));

    struct Step {
        bool up;
        bool changed;
        int flags;
    };
    // The steps build on each other on the same object. Going up adds bit 4 (2 becomes 6), going
    // down takes it away (6 becomes 2), and bit 2 is left alone throughout. Repeating a state
    // returns false.
    const Step steps[] = {{true, true, 6}, {true, false, 6}, {false, true, 2}, {false, false, 2}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.flags);
        // Cleared before each step, so that the mark seen below was set by this call and is not
        // left over from the step before.
        m.changeBits().resetChangeBits();
        EXPECT_EQ(m.set_cluster_up(s.up), s.changed);
        EXPECT_EQ(m.flags(), s.flags);
        EXPECT_TRUE(m.changeBits().isSet(QV_VarClusterFlags));  // marked in any case
    }
}

TEST(QvMCluster, NegotiatorCallsWithoutAQueueAreBypassed) {
    QvMCluster m("lonely");
    LogCapture log(D_ALWAYS);
    m.drainNegotiator();
    m.unBlockNegotiator();
    const std::string text = log.take();
    EXPECT_NE(text.find("An attempt was made to use the NULL cluster_cm_queue data member, for cluster lonely, to "
                        "drain negotiator transactions. There is likely to be an error in the QV configuration. The "
                        "function call is bypassed.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("for cluster lonely, to unblock negotiator transactions."), std::string::npos) << text;
}

TEST(QvMCluster, LocateFindsKnownClustersWithAReference) {
    QvMCluster* known = new QvMCluster("known");
    known->get_ref(nullptr);
    QvConfig::multiclusterVector().insert(known);
    Element* key = known->key();
    Context* found = QvMCluster::locate(*key);
    EXPECT_EQ(found, known);
    // One reference is the test's and one came from locate. The vector took none for itself, so
    // whoever inserts a multicluster must keep it alive.
    EXPECT_EQ(known->display_ref(), 2);
    found->rel_ref(nullptr);
    key->deallocate();
    Element* other = Element::allocate_string("unknown");
    EXPECT_EQ(QvMCluster::locate(*other), nullptr);
    other->deallocate();
    // The vector must be emptied before the last reference goes, or it would keep a pointer to a
    // released object for later cases.
    QvConfig::multiclusterVector().clear();
    known->rel_ref(nullptr);
}

TEST(QvCluster, ScaleAcrossTests) {
    struct Case {
        bool scale_across;
        bool has_mcluster;
        int flags;
        int main;
        int local;
    };
    // Main needs scale across enabled, a multicluster and flag bit 1. Local needs bit 2 with bit 1
    // absent, so flags 3 give main only and flags 4 give neither.
    const Case cases[] = {
        {false, true, 1, 0, 0}, {true, false, 1, 0, 0}, {true, true, 1, 1, 0},
        {true, true, 2, 0, 1},  {true, true, 3, 1, 0},  {true, true, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        QvCluster cluster("local");
        cluster.scaleAcrossEnabled(c.scale_across);
        QvMCluster* m = new QvMCluster("local");
        m->get_ref(nullptr);
        m->setFlags(c.flags);
        if (c.has_mcluster) cluster.setMCluster(m);
        // Counted after setMCluster, so the later comparison shows only what the two lookups leave
        // behind.
        const int held = m->display_ref();
        EXPECT_EQ(cluster.isScaleAcrossMain(), c.main);
        EXPECT_EQ(cluster.isScaleAcrossLocal(), c.local);
        EXPECT_EQ(m->display_ref(), held);  // the lookups gave their references back
        cluster.setMCluster(nullptr);
        m->rel_ref(nullptr);
    }
}

TEST(QvCluster, RegionsByNameAreReferenced) {
    QvCluster cluster("local");
    QvRegion* r = new QvRegion("east");
    cluster.addRegion(r);
    QvRegion* found = cluster.getRegion("east");
    EXPECT_EQ(found, r);
    // The test took no reference of its own: one belongs to the cluster, the other to the caller
    // of getRegion, who must release it.
    EXPECT_EQ(r->display_ref(), 2);
    found->rel_ref(nullptr);
    EXPECT_EQ(cluster.getRegion("west"), nullptr);
}

TEST(QvRegion, ActiveRegionManagerAndHeartbeatSettings) {
    QvRegion r("north");
    r.set_activeRegMgr("rm1.example");
    string active;
    r.get_activeRegMgr(active);
    EXPECT_EQ(active, "rm1.example");
    EXPECT_TRUE(r.changeBits().isSet(QV_VarRegionActiveRegionMgr));

    struct Case {
        int n;
        int stored;
        bool marked;
    };
    // The rows run in order on one region that starts at 30. Values of 0 or less are replaced by
    // 30, and the replacement marks the change even if 30 was already stored: -4 after 0 keeps 30
    // and is marked, while a plain 30 is not.
    const Case cases[] = {{30, 30, false}, {45, 45, true}, {0, 30, true}, {-4, 30, true}, {30, 30, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        r.changeBits().resetChangeBits();
        r.set_adapterHeartbeatInterval(c.n);
        EXPECT_EQ(r.get_adapterHeartbeatInterval(), c.stored);
        EXPECT_EQ(r.changeBits().isSet(QV_VarAdapterHeartbeatInterval), c.marked);
    }
    r.set_adapterHeartbeatRetries(0);
    EXPECT_EQ(r.get_adapterHeartbeatRetries(), 2);

    EXPECT_EQ(r.oldestRegMgrVersion(), -1);
    // The lowest version given is kept, with -1 standing for none yet. Of 236, 238 and 220 the
    // answer is 220, and the -1 among them must not count as the lowest.
    for (int v : {236, 238, -1, 220}) r.oldestRegMgrVersion(v);
    EXPECT_EQ(r.oldestRegMgrVersion(), 220);
}

struct LockProbe {
    QvMachineGroup* group;
    LockingType_t how;
    std::vector<std::string> names;
    // The locks have to be checked from inside the call, because the traversal has released them
    // by the time it returns.
    void operator()(QvMachine* m) {
        names.push_back(m->name().data());
        EXPECT_TRUE(group->groupLock().lockedShared());
        Semaphore& l = m->objectLock();
        switch (how) {
        case NONE: EXPECT_TRUE(l.unlocked()); break;
        case READ: EXPECT_TRUE(l.lockedShared()); break;
        case WRITE: EXPECT_TRUE(l.lockedExclusive()); break;
        }
    }
};

TEST(QvMachineGroup, TraversalTakesGroupThenMemberLocks) {
    QvMachineGroup group("rack1");
    QvMachine* a = QvMachine::get_machine("grp-a.example");
    QvMachine* b = QvMachine::get_machine("grp-b.example");
    // Only the difference from this count is tested, since get_machine may already have left
    // references on the machine.
    const int a_refs = a->display_ref();
    EXPECT_EQ(group.addMember(a), 1);
    EXPECT_EQ(group.addMember(QvMachine::get_machine("GRP-A")), 0);  // the same host
    EXPECT_EQ(group.addMember(b), 1);
    EXPECT_EQ(group.addMember(nullptr), 0);
    // Just the one accepted addMember shows in the count; the refused duplicate, found by other
    // case and without the domain, adds nothing.
    EXPECT_EQ(a->display_ref(), a_refs + 1);

    for (LockingType_t how : {NONE, READ, WRITE}) {
        SCOPED_TRACE(static_cast<int>(how));
        // A fresh probe for each lock type, otherwise the names would add up and the count of two
        // would hold only in the first round.
        LockProbe probe{&group, how, {}};
        group.traverseMemberMachines(probe, how);
        EXPECT_EQ(probe.names.size(), 2u);
        EXPECT_TRUE(a->objectLock().unlocked());
        EXPECT_TRUE(b->objectLock().unlocked());
        EXPECT_TRUE(group.groupLock().unlocked());
    }

    AllMachinesFunctor names;
    group.traverseMemberMachineNames(names);
    ASSERT_EQ(names.names.size(), 2);
    EXPECT_TRUE(names.names.find("grp-a.example"));
    EXPECT_TRUE(names.names.find("grp-b.example"));

    EXPECT_EQ(group.removeMember("grp-a"), 1);
    // Leaving the group gives back the reference that joining took, and the second removal finds
    // nothing to release.
    EXPECT_EQ(a->display_ref(), a_refs);
    EXPECT_EQ(group.removeMember("grp-a"), 0);
    EXPECT_EQ(group.memberCount(), 1);
}

}  // namespace
