// Shared-layer defaults the startd carries: vector equality, reference
// counts of CPU usages, the hierarchical payloads' failure reports, process
// and configuration defaults, and the containers' destruction.
#include <gtest/gtest.h>

#include "config/ConfigStringContainer.h"
#include "config/QvConfig.h"
#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/PendingStartdTxs.h"
#include "job/CpuUsage.h"
#include "job/HierJobCmd.h"
#include "job/HierMasterPort.h"
#include "job/JobStartOrder.h"
#include "startd/QvConfigStart.h"
#include "startd/Startd.h"
#include "thread/tests/LogCapture.h"
#include "util/QvPipeLine.h"
#include "util/RoutableContainer.h"
#include "util/SimpleVector.h"

namespace {

// Fills the vector one insert at a time, so its count is the number of values given. An empty list
// gives a vector nothing was ever inserted into.
SimpleVector<int> of(std::initializer_list<int> v) {
    SimpleVector<int> out;
    for (int x : v) out.insert(x);
    return out;
}

TEST(SharedLayer, IntVectorsCompareByCountAndElements) {
    const struct {
        std::initializer_list<int> a, b;
        bool equal;
    } cases[] = {
        {{}, {}, true},
        {{1, 2, 3}, {1, 2, 3}, true},
        {{1, 2}, {1, 2, 3}, false},  // a prefix is not equal
        {{1, 2, 4}, {1, 2, 3}, false},
        {{}, {0}, false},
    };
    // Both directions are compared, because a loop bounded by the left side's count would take {1,
    // 2} for equal to {1, 2, 3} in one direction.
    for (const auto& c : cases) {
        SimpleVector<int> a = of(c.a), b = of(c.b);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
    }
    // Capacity and increment do not take part.
    SimpleVector<int> roomy(50, 0);
    // One element in a vector made with room for 50 must equal a vector that grew to hold the same
    // element.
    roomy.insert(7);
    EXPECT_TRUE(roomy == of({7}));
}

// The flag lives outside the object, so it can still be read after the object has deleted itself.
// The override runs through a CpuUsage pointer, which relies on the base destructor being virtual.
struct CountedUsage : CpuUsage {
    bool* gone;
    explicit CountedUsage(bool* g) : gone(g) {}
    ~CountedUsage() override { *gone = true; }
};

// Both calls return the new count: a new object starts at 0, two references make 2, and releasing
// them gives 1 and then 0. At 0 the object is gone, so u must not be touched after the last
// release.
TEST(SharedLayer, CpuUsageDeletesItselfOnTheLastRelease) {
    bool gone = false;
    CpuUsage* u = new CountedUsage(&gone);
    EXPECT_EQ(u->get_ref("test"), 1);
    EXPECT_EQ(u->get_ref("test"), 2);
    EXPECT_EQ(u->display_ref(), 2);
    EXPECT_EQ(u->rel_ref("test"), 1);
    EXPECT_FALSE(gone);
    EXPECT_EQ(u->rel_ref("test"), 0);
    EXPECT_TRUE(gone);
}

TEST(SharedLayerDeathTest, CpuUsageReleasedBelowZeroAborts) {
    // The threadsafe style runs the death test in a freshly started process, which matters where
    // threads may already exist. The empty pattern accepts whatever message the abort prints.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CpuUsage u;
            u.rel_ref("test");
        },
        "");
}

// do_command is empty because the transaction is queued and deleted here but not run.
struct CountedTx : OutboundTransAction {
    bool* gone;
    explicit CountedTx(bool* g) : OutboundTransAction(27, SockStream), gone(g) {}
    ~CountedTx() override { *gone = true; }
    void do_command() override {}
};

TEST(SharedLayer, PendingTransactionsGoWithTheirLastReference) {
    Machine* target = Machine::get_machine("startd-target");
    // The machine may already have references, so the test compares with this starting value and
    // not with a fixed number.
    int before = target->display_ref();
    bool gone = false;
    auto* pending = new PendingStartdTxs(target);
    EXPECT_EQ(target->display_ref(), before + 1);
    EXPECT_EQ(pending->get_ref("test"), 1);
    // The test keeps no reference to the transaction. Its life then depends on the pending list,
    // and the flag tells when it ends.
    pending->addTx(new CountedTx(&gone));
    EXPECT_EQ(pending->txCount(), 1);
    EXPECT_EQ(pending->get_ref("test"), 2);
    EXPECT_EQ(pending->rel_ref("test"), 1);
    EXPECT_FALSE(gone);
    // The last release deletes it: the machine's reference and the held
    // transaction go with it.
    EXPECT_EQ(pending->rel_ref("test"), 0);
    EXPECT_TRUE(gone);
    EXPECT_EQ(target->display_ref(), before);
    // Released last, after the count has been compared, so that it does not disturb the comparison
    // with before.
    target->rel_ref(nullptr);
}

TEST(SharedLayerDeathTest, PendingTransactionsReleasedBelowZeroAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PendingStartdTxs p(nullptr);
            p.rel_ref("test");
        },
        "");
}

// An error machine is added first, so there is a failure that could be reported. The log must
// still stay empty for the three payload types.
TEST(SharedLayer, PayloadsReportNoFailureOfTheirOwn) {
    HierarchicalData* payloads[] = {JobStartOrder::allocate(0), HierJobCmd::allocate(), HierMasterPort::allocate()};
    for (HierarchicalData* p : payloads) {
        p->get_ref(nullptr);
        p->addErrorMachine("node7", 3);
        LogCapture log(D_ALWAYS);
        p->reportFailure(nullptr);
        EXPECT_EQ(log.take(), "") << p->type_name();
        p->rel_ref(nullptr);
    }
}

// The calls on the Startd have no result to check. They pass by returning, without a central
// manager, a mail receiver or a thread argument.
TEST(SharedLayer, ProcessAndConfigurationDefaults) {
    Startd s(1);
    EXPECT_EQ(s.switchTableIndex(), 0);
    s.drainNegotiator();  // no central-manager queue: nothing to drain
    string a, b, c, d, e;
    s.sendRemoteMail(a, b, c, d, &e);
    s.sendLocalMailAdmin(a, b, c, d, e);
    s.startClusterDownThread(nullptr);
    s.startClusterUpThread(nullptr);

    auto* cfg = new QvConfigStart;
    cfg->get_ref(nullptr);
    EXPECT_EQ(cfg->isUptoDate(), 1);
    // Raising the global count makes an existing configuration out of date. The counter is shared
    // by the whole process, so it is put back before the object is released.
    QvConfig::global_config_count++;
    EXPECT_EQ(cfg->isUptoDate(), 0);
    QvConfig::global_config_count--;
    cfg->rel_ref(nullptr);
}

// The inner blocks end the life of one container before the next is made, so a fault in a
// destructor shows up at the container that caused it.
TEST(SharedLayer, ContainersFreeWhatTheyHold) {
    // Run under the address sanitizer: nothing may leak or be freed twice.
    {
        ConfigStringContainer c;
        c.names.insert("STARTER");
        c.values.insert("/usr/bin/starter");
        c.lines.insert(12);
    }
    {
        StringPairContainer pairs;
        pairs.container().emplace_back("HOME", "/home/alice");
        pairs.container().emplace_back(string(std::string(200, 'x').c_str()), "long");
        EXPECT_EQ(pairs.container().size(), 2u);
    }
    {
        QvPipeLine p;
        p.data.assign(64, 'n');
        p.avail_size = 64;
        EXPECT_FALSE(p.producer_failure);
    }
}

}  // namespace
