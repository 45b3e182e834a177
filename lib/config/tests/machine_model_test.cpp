// What the resource manager keeps of machines beside their reports: the
// consumable resource list and its configuration (ALL), the cluster's
// enforcement switches, the group instances a machine moves between, and the
// region manager time stamp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ConfigFiles.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "config/QvResource.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"

namespace {

// Checks resource lists, enforcement switches, group instances and machine time stamps, partly on
// objects built in the test and partly on machines read from small files. A resource list is
// parsed from text and may later take values from the startd. Group instances are added to a
// group, looked up by name or likeness, and deleted. Lookups that hand out a machine or an
// instance with a reference are followed by a rel_ref, while resources from getResource stay with
// their list and are not released.
TEST(ResourceList, ValuesFlagsAndTheStartdsValue) {
    QvResourceList l;
    std::vector<string> bad;
    // The result counts the accepted entries only. Blanks and commas both separate entries, and
    // blanks inside the parentheses are allowed. An entry with no value, a negative one, a
    // non-number or no closing parenthesis goes to bad as it was written.
    EXPECT_EQ(l.parse("ConsumableCpus(ALL) ConsumableMemory(2048),ConsumableVirtualMemory( 4096 ) "
                      "Licenses Tapes(-1) Disk(x) Broken(12",
                      &bad),
              3);
    std::vector<std::string> badText;
    for (const string& b : bad) badText.push_back(b.data());
    EXPECT_EQ(badText, (std::vector<std::string>{"Licenses", "Tapes(-1)", "Disk(x)", "Broken(12"}));
    ASSERT_EQ(l.size(), 3);

    // ALL gives no amount yet: the value is 0 and AskStartd says that the startd must supply it.
    // The second row is spelled in lower case because names are found regardless of case.
    const struct {
        const char* name;
        uint64_t initial;
        int flags;
    } read[] = {{"ConsumableCpus", 0, QvResource::AskStartd},
                {"consumablememory", 2048, 0},
                {"ConsumableVirtualMemory", 4096, 0}};
    for (const auto& c : read) {
        QvResource* r = l.getResource(c.name, 0);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->initial(), c.initial) << c.name;
        EXPECT_EQ(r->copy(), c.initial) << c.name;
        EXPECT_EQ(r->flags(), c.flags) << c.name;
    }
    EXPECT_EQ(l.getResource("ConsumableLargePageMemory"), nullptr);

    QvResource* cpus = l.getResource("ConsumableCpus");
    EXPECT_EQ(cpus->getResourcesFromStartd(), 1);
    // 2^33 does not fit in 32 bits, so this also shows that amounts are kept in 64.
    cpus->gotResourcesFromStartd(1ULL << 33);
    EXPECT_EQ(cpus->initial(), 1ULL << 33);
    EXPECT_EQ(cpus->copy(), 1ULL << 33);
    // FromStartd is added and AskStartd remains, so the resource still shows that its amount was
    // asked for as well as received.
    EXPECT_EQ(cpus->flags(), QvResource::AskStartd | QvResource::FromStartd);

    // A copy of the list is a list of copies.
    QvResourceList copy(l);
    // Changing the copy must leave the original at 2048 with no flags. Sharing the resource
    // objects between the lists would show up here.
    copy.getResource("ConsumableMemory")->gotResourcesFromStartd(1);
    EXPECT_EQ(l.getResource("ConsumableMemory")->initial(), 2048u);
    EXPECT_EQ(l.getResource("ConsumableMemory")->flags(), 0);
    EXPECT_EQ(copy.getResource("ConsumableCpus")->initial(), 1ULL << 33);
}

TEST(ClusterEnforcement, SwitchesByResourceName) {
    QvCluster c("c1");
    EXPECT_EQ(c.enforceResources(), 0);
    for (const char* n : QvCluster::enforcedResourceNames) EXPECT_EQ(c.enforcesResource(n), 0) << n;
    c.enforceResource("consumablememory", 1);
    // An unknown name is passed over quietly, and asking for it later answers 0.
    c.enforceResource("Licenses", 1);  // not one the cluster enforces
    EXPECT_EQ(c.enforcesResource("ConsumableMemory"), 1);
    EXPECT_EQ(c.enforcesResource("ConsumableCpus"), 0);
    EXPECT_EQ(c.enforcesResource("Licenses"), 0);
}

// Installs the reader for the whole process and takes it out again after each case. The one cfg is
// read repeatedly within a case, which is how rereading gets tested.
class ResourceConfig : public ::testing::Test {
protected:
    void SetUp() override { QvConfigReader::install(); }
    void TearDown() override { QvConfigReader::reset(); }
    ConfigFiles files;
    QvConfig cfg{"ResourceConfig"};
};

TEST_F(ResourceConfig, MachinesAndTheClusterReadTheirResourceSettings) {
    // The cluster switch is on in the rows that name at least one resource to enforce. Policy
    // names are read regardless of case, and a name that is not known, as in the last row, gives
    // WLMSHARES. Fields left out of a row expect 0.
    const struct {
        const char* keywords;
        int cluster, cpus, memory, virt, large, total;
        int policy = 0, absolute = 0, deactivate = 0;
    } cases[] = {
        {"", 0, 0, 0, 0, 0, 0},
        {"ENFORCE_RESOURCE_USAGE = ConsumableCpus, ConsumableLargePageMemory\nENFORCEMENT_POLICY = WLMSOFT\n", 1, 1,
         0, 0, 1, 0, QvCluster::WLMSOFT},
        {"ENFORCE_RESOURCE_USAGE = ConsumableMemory ConsumableVirtualMemory\nENFORCE_TOTAL_REAL_MEMORY = true\n"
         "ENFORCEMENT_POLICY = wlmhard\nABSOLUTE_MEMORY_LIMIT = true\nDEACTIVATE_ENFORCEMENT = true\n",
         1, 0, 1, 1, 0, 1, QvCluster::WLMHARD, 1, 1},
        {"ENFORCEMENT_POLICY = other\n", 0, 0, 0, 0, 0, 0, QvCluster::WLMSHARES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keywords);
        files.config(std::string("ADMIN_FILE = Quarv_admin\n") + c.keywords);
        // rs1 names no resources and so takes the default stanza's list, ALL included. rs2 has a
        // list of its own, which replaces the default one entirely: it ends up with 512 of memory
        // and no ConsumableCpus.
        files.admin(
            "default: type = machine\n"
            "         resources = ConsumableCpus(ALL) ConsumableMemory(1024)\n"
            "rs1:     type = machine\n"
            "         enforce_resources = true\n"
            "rs2:     type = machine\n"
            "         resources = ConsumableMemory(512)\n");
        ASSERT_EQ(cfg.read(), 1);
        QvCluster* cl = QvConfig::this_cluster;
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(cl->enforceResources(), c.cluster);
        EXPECT_EQ(cl->enforcesResource("ConsumableCpus"), c.cpus);
        EXPECT_EQ(cl->enforcesResource("ConsumableMemory"), c.memory);
        EXPECT_EQ(cl->enforcesResource("ConsumableVirtualMemory"), c.virt);
        EXPECT_EQ(cl->enforcesResource("ConsumableLargePageMemory"), c.large);
        EXPECT_EQ(cl->memoryMeasureTotal(), c.total);
        EXPECT_EQ(cl->enforcePolicy(), c.policy);
        EXPECT_EQ(cl->absoluteMemoryLimit(), c.absolute);
        EXPECT_EQ(cl->deactivateEnforcement(), c.deactivate);

        QvMachine* rs1 = QvMachine::find_machine("rs1");
        QvMachine* rs2 = QvMachine::find_machine("rs2");
        ASSERT_NE(rs1, nullptr);
        ASSERT_NE(rs2, nullptr);
        EXPECT_EQ(rs1->enforceResources(), 1);
        EXPECT_EQ(rs1->resourcesFromStartd(), 1) << "ALL from the default stanza";
        ASSERT_NE(rs1->getResource("ConsumableCpus"), nullptr);
        EXPECT_EQ(rs1->getResource("ConsumableCpus")->getResourcesFromStartd(), 1);
        EXPECT_EQ(rs1->getResource("ConsumableMemory")->initial(), 1024u);
        EXPECT_EQ(rs2->enforceResources(), 0);
        EXPECT_EQ(rs2->resourcesFromStartd(), 0);
        EXPECT_EQ(rs2->getResource("ConsumableCpus"), nullptr);
        EXPECT_EQ(rs2->getResource("ConsumableMemory")->initial(), 512u);
        EXPECT_EQ(rs2->resourceList().size(), 1) << "a reread does not add to the list";
        // find_machine handed out a reference for each machine, and they are given back in every
        // round so that the counts do not grow with the rows.
        rs1->rel_ref("test");
        rs2->rel_ref("test");
    }
}

// Makes an instance with the group's next generated name and hands it to the group. The caller
// gets no reference of its own, so the pointer must not be used once the group has deleted the
// instance.
QvMachineGroupInstance* instance(QvMachineGroup& g, const char* level) {
    auto* i = new QvMachineGroupInstance;
    i->set_name(g.generate_machine_group_instance_name());
    i->set_level(level);
    g.addInstance(i);
    return i;
}

TEST(GroupInstances, SimilarFindDeleteAndSize) {
    auto* g = new QvMachineGroup("frame7");
    g->get_ref("test");
    QvMachineGroupInstance* a = instance(*g, "5.1");
    QvMachineGroupInstance* b = instance(*g, "5.2");
    EXPECT_EQ(a->name(), "frame7.1");
    EXPECT_EQ(b->name(), "frame7.2");
    g->addInstance(a);
    EXPECT_EQ(g->instanceCount(), 2) << "an instance is added once";

    // The probe shares only its level with b. It has no name, another member and its own swap
    // space, and is still similar, so the level decides here.
    QvMachineGroupInstance probe;
    probe.set_level("5.2");
    probe.set_swap_space(4096);
    probe.addMember("other");
    EXPECT_TRUE(b->similar_machine_group_instance(&probe)) << "name, members and swap space aside";
    EXPECT_FALSE(a->similar_machine_group_instance(&probe));
    EXPECT_FALSE(a->similar_machine_group_instance(nullptr));
    QvMachineGroupInstance* found = g->find_similar_machine_group_instance(&probe);
    EXPECT_EQ(found, b);
    // A successful search returns a referenced instance. The null check keeps a failed expectation
    // from turning into a crash.
    if (found != nullptr) found->rel_ref("test");
    EXPECT_EQ(g->find_similar_machine_group_instance(b), nullptr) << "never the instance itself";
    probe.set_level("6.0");
    EXPECT_EQ(g->find_similar_machine_group_instance(&probe), nullptr);

    a->addMember("gi1.example");
    a->addMember("gi2");
    EXPECT_EQ(a->size(), 2);
    // Cleared after the two adds, so that the members bit checked below can only come from the
    // deletion.
    a->resetChangeBits();
    EXPECT_EQ(a->delete_machine("GI1"), 1) << "names compare as hosts";
    EXPECT_TRUE(a->changeBits().isSet(QV_VarMachineGroupInstanceMembers));
    EXPECT_EQ(a->delete_machine("gi1"), 0);
    EXPECT_EQ(a->size(), 1);

    // Not everything gets marked: the name and level do, while the swap space, which was never set
    // on this instance, stays unmarked.
    a->setChangeBits();
    EXPECT_TRUE(a->changeBits().isSet(QV_VarMachineGroupInstanceName));
    EXPECT_TRUE(a->changeBits().isSet(QV_VarMachineGroupInstanceLevel));
    EXPECT_FALSE(a->changeBits().isSet(QV_VarMachineGroupInstanceSwapSpace));

    QvMachineGroupInstance* got = g->get_machine_group_instance("frame7.1");
    EXPECT_EQ(got, a);
    // Released before the deletion below, so that the test holds no reference to the instance it
    // removes by name.
    if (got != nullptr) got->rel_ref("test");
    EXPECT_EQ(g->delete_machine_group_instance("frame7.1"), 1);
    EXPECT_EQ(g->delete_machine_group_instance("frame7.1"), 0);
    EXPECT_EQ(g->get_machine_group_instance("frame7.1"), nullptr);
    // Only b is left; the second deletion of the same name changed nothing.
    EXPECT_EQ(g->instanceCount(), 1);
    g->rel_ref("test");
}

// Members are found by an index of their host keys; a decoded member list
// replaces the old one, and the index with it (same size, other names).
TEST(GroupInstances, MembersAfterADecodeAreTheDecodedOnes) {
    QvMachineGroupInstance x, y;
    x.addMember("gm1");
    x.addMember("gm2");
    y.addMember("gm3");
    y.addMember("gm4.example");
    // Starts out zeroed, because the encoding stream fills in the buffer and its size.
    datum d{};
    {
        QvStream out(&d, XDR_ENCODE);
        Element* e = &y;
        ASSERT_TRUE(out.route(e));
        // Without the flush, bytes still held by the stream might be missing from d when it is
        // decoded.
        out.xdrbuf_flush();
    }
    {
        QvStream in(&d, XDR_DECODE);
        // The decode is given the existing x and must fill it in place. The later check on the
        // pointer rules out a new object having been put in its stead.
        Element* into = &x;
        ASSERT_TRUE(in.route(into));
        ASSERT_EQ(into, &x);
    }
    // The encoded buffer is the test's to free, and the inner scopes have already ended both
    // streams that used it.
    std::free(d.dptr);
    EXPECT_EQ(x.size(), 2);
    // A stale index would still know gm1 and gm2 and would take GM3 as new. The answers 0, 0, 1
    // and 1 below fit only an index rebuilt from gm3 and gm4.
    EXPECT_EQ(x.addMember("GM3"), 0) << "a decoded member";
    EXPECT_EQ(x.delete_machine("gm1"), 0) << "gone with the old list";
    EXPECT_EQ(x.delete_machine("gm4"), 1);
    EXPECT_EQ(x.addMember("gm1"), 1);
    EXPECT_EQ(x.size(), 2);
}

TEST(GroupInstances, AttachAndTheGroupsChangeBits) {
    auto* g = new QvMachineGroup("frame8");
    g->get_ref("test");
    QvMachine* m = QvMachine::get_machine("attach1.example");
    QvMachine* n = QvMachine::get_machine("attach2.example");
    // The machine's link to its group and the group's member list are set separately. Only m gets
    // the link, while both machines become members.
    m->assign_machine_group(g);
    g->addMember(m);
    g->addMember(n);

    EXPECT_EQ(m->attach_machine_group_instance(), 0) << "no instance";
    auto* i = new QvMachineGroupInstance;
    i->set_name("frame8.1");
    m->set_machine_group_instance(i);
    EXPECT_EQ(m->attach_machine_group_instance(), 1);
    // Attaching again still returns 1 but adds nothing: the instance keeps one member and the
    // group one instance.
    EXPECT_EQ(m->attach_machine_group_instance(), 1);
    EXPECT_EQ(i->size(), 1);
    EXPECT_EQ(g->instanceCount(), 1);
    QvMachineGroupInstance* got = g->get_machine_group_instance("frame8.1");
    EXPECT_EQ(got, i);
    if (got != nullptr) got->rel_ref("test");

    m->changeBits().resetChangeBits();
    n->changeBits().resetChangeBits();
    // n was never assigned to the group, only added as a member, and is marked as well. So the
    // member list decides who is reached.
    g->setAllMachineChangeBits();
    for (QvMachine* x : {m, n}) {
        EXPECT_TRUE(x->changeBits().isSet(QV_VarCpus)) << x->name().data();
        EXPECT_TRUE(x->changeBits().isSet(QV_VarStartdState)) << x->name().data();
    }
    // m can still be found by name after this case, so its links to the instance and the group are
    // undone before the test's own reference to the group goes.
    m->set_machine_group_instance(nullptr);
    m->assign_machine_group(nullptr);
    g->rel_ref("test");
}

TEST(MachineRecord, RegionManagerTimeStampAndRefreshSetters) {
    QvMachine m("stamp1.example");
    EXPECT_EQ(m.get_regmgr_time_stamp(), 0);
    m.set_regmgr_time_stamp(1700000000);
    EXPECT_EQ(m.get_regmgr_time_stamp(), 1700000000);
    EXPECT_EQ(m.get_time_stamp(), 0) << "apart from the machine's own";

    // The order of the rows matters, as they all act on the same m. Each pair first writes the
    // value the machine already holds, which leaves no mark, and then a different one, which does.
    // Swapping a pair would turn the unchanged row into a change.
    const struct {
        const char* what;
        std::function<void(QvMachine&)> set;
        QV_Specification spec;
        bool marked;
    } cases[] = {
        {"refreshAdapterList unchanged", [](QvMachine& x) { x.refreshAdapterList(0); }, QV_VarRefreshAdapterList,
         false},
        {"refreshAdapterList changed", [](QvMachine& x) { x.refreshAdapterList(1); }, QV_VarRefreshAdapterList, true},
        {"refreshMachine unchanged", [](QvMachine& x) { x.refreshMachine(false); }, QV_VarMachineRefreshMachine,
         false},
        {"refreshMachine changed", [](QvMachine& x) { x.refreshMachine(true); }, QV_VarMachineRefreshMachine, true},
    };
    for (const auto& c : cases) {
        // Without this the mark from an earlier row would still be set and could hide a setter
        // that marks nothing.
        m.changeBits().resetChangeBits();
        c.set(m);
        EXPECT_EQ(m.changeBitIsSet(c.spec) != 0, c.marked) << c.what;
    }
}

}  // namespace
