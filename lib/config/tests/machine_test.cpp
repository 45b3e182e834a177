// Machine records: attribute setters and their change bits, the change-bit
// rule, the protocol version, heartbeat traces, lookup by name, routing and
// the local queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/MachineTable.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "fwork/AllCommands.h"
#include "fwork/LocalQueuePool.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "job/tests/MemoryWire.h"
#include "sdo/ContextList.h"
#include "sdo/ArrayElement.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

namespace {

// One row ties a setter to the change bit it must mark. The test checks each row against the specs
// of all rows, so two rows must not share a spec, and a row whose same value differs from a new
// machine's value fails at once.
struct SetterCase {
    const char* name;
    QV_Specification spec;
    std::function<void(QvMachine&)> same;   // the value a new machine already has
    std::function<void(QvMachine&)> other;  // a different one
    std::function<bool(QvMachine&)> stored;
};

// The same values are the defaults of a new QvMachine, which are not zero throughout:
// machine_speed starts at 1.0. The disk row uses 1LL << 40, which does not fit in 32 bits, so a
// narrowed store would fail its stored check.
std::vector<SetterCase> setterCases() {
    return {
        {"architecture", QV_VarArchitecture, [](QvMachine& m) { m.set_architecture(""); },
         [](QvMachine& m) { m.set_architecture("x86_64"); }, [](QvMachine& m) { return m.architecture() == "x86_64"; }},
        {"custom_metric", QV_VarCustomMetric, [](QvMachine& m) { m.set_custom_metric(0); },
         [](QvMachine& m) { m.set_custom_metric(7); }, [](QvMachine& m) { return m.custom_metric() == 7; }},
        {"disk", QV_VarDisk, [](QvMachine& m) { m.set_disk(0); }, [](QvMachine& m) { m.set_disk(1LL << 40); },
         [](QvMachine& m) { return m.disk() == (1LL << 40); }},
        {"keyboard_idle", QV_VarKeyboardIdle, [](QvMachine& m) { m.set_keyboard_idle(0); },
         [](QvMachine& m) { m.set_keyboard_idle(30); }, [](QvMachine& m) { return m.keyboard_idle() == 30; }},
        {"load_average", QV_VarLoadAverage, [](QvMachine& m) { m.set_load_average(0.0); },
         [](QvMachine& m) { m.set_load_average(1.5); }, [](QvMachine& m) { return m.load_average() == 1.5; }},
        {"tmp", QV_VarMachineTmp, [](QvMachine& m) { m.set_tmp(0); }, [](QvMachine& m) { m.set_tmp(12); },
         [](QvMachine& m) { return m.tmp() == 12; }},
        {"master_node_exclusive", QV_VarMasterNodeExclusive, [](QvMachine& m) { m.set_master_node_exclusive(0); },
         [](QvMachine& m) { m.set_master_node_exclusive(1); },
         [](QvMachine& m) { return m.master_node_exclusive() == 1; }},
        {"opsys", QV_VarOpSys, [](QvMachine& m) { m.set_opsys(""); }, [](QvMachine& m) { m.set_opsys("Linux"); },
         [](QvMachine& m) { return m.opsys() == "Linux"; }},
        {"startd_configtime", QV_VarStartdConfigTime, [](QvMachine& m) { m.set_startd_configtime(0); },
         [](QvMachine& m) { m.set_startd_configtime(99); }, [](QvMachine& m) { return m.startd_configtime() == 99; }},
        {"startd_running", QV_VarStartdRunning, [](QvMachine& m) { m.set_startd_running(0); },
         [](QvMachine& m) { m.set_startd_running(1); }, [](QvMachine& m) { return m.startd_running() == 1; }},
        {"startd_enteredstate", QV_VarStartdEnteredCurrentState, [](QvMachine& m) { m.set_startd_enteredstate(0); },
         [](QvMachine& m) { m.set_startd_enteredstate(5); },
         [](QvMachine& m) { return m.startd_enteredstate() == 5; }},
        {"startd_state", QV_VarStartdState, [](QvMachine& m) { m.set_startd_state(""); },
         [](QvMachine& m) { m.set_startd_state("Idle"); }, [](QvMachine& m) { return m.startd_state() == "Idle"; }},
        {"pages_paged_in", QV_VarPagesPagedIn, [](QvMachine& m) { m.set_pages_paged_in(0); },
         [](QvMachine& m) { m.set_pages_paged_in(3); }, [](QvMachine& m) { return m.pages_paged_in() == 3; }},
        {"pages_paged_out", QV_VarPagesPagedOut, [](QvMachine& m) { m.set_pages_paged_out(0); },
         [](QvMachine& m) { m.set_pages_paged_out(3); }, [](QvMachine& m) { return m.pages_paged_out() == 3; }},
        {"pages_freed", QV_VarPagesFreed, [](QvMachine& m) { m.set_pages_freed(0); },
         [](QvMachine& m) { m.set_pages_freed(3); }, [](QvMachine& m) { return m.pages_freed() == 3; }},
        {"pages_scanned", QV_VarPagesScanned, [](QvMachine& m) { m.set_pages_scanned(0); },
         [](QvMachine& m) { m.set_pages_scanned(3); }, [](QvMachine& m) { return m.pages_scanned() == 3; }},
        {"free_real_memory", QV_VarFreeRealMemory, [](QvMachine& m) { m.set_free_real_memory(0); },
         [](QvMachine& m) { m.set_free_real_memory(4096); }, [](QvMachine& m) { return m.free_real_memory() == 4096; }},
        {"hierarchical_level_delay", QV_VarMachineLevelDelay,
         [](QvMachine& m) { m.set_hierarchical_level_delay(-3.0); },  // stored as 0, the value it has
         [](QvMachine& m) { m.set_hierarchical_level_delay(2.5); },
         [](QvMachine& m) { return m.hierarchical_level_delay() == 2.5; }},
        {"large_page_free", QV_VarLargePageFree, [](QvMachine& m) { m.set_large_page_free(0); },
         [](QvMachine& m) { m.set_large_page_free(8); }, [](QvMachine& m) { return m.large_page_free() == 8; }},
        {"startd_microsec_time", QV_VarStartdMicroSecTime, [](QvMachine& m) { m.set_startd_microsec_time(0); },
         [](QvMachine& m) { m.set_startd_microsec_time(250); },
         [](QvMachine& m) { return m.startd_microsec_time() == 250; }},
        {"super_node", QV_VarSuperNode, [](QvMachine& m) { m.set_super_node(0); },
         [](QvMachine& m) { m.set_super_node(2); }, [](QvMachine& m) { return m.super_node() == 2; }},
        {"super_segment", QV_VarSuperSegment, [](QvMachine& m) { m.set_super_segment(0); },
         [](QvMachine& m) { m.set_super_segment(2); }, [](QvMachine& m) { return m.super_segment() == 2; }},
        {"shuffle_exchange_segment", QV_VarShuffleExchangeSegment,
         [](QvMachine& m) { m.set_shuffle_exchange_segment(0); },
         [](QvMachine& m) { m.set_shuffle_exchange_segment(2); },
         [](QvMachine& m) { return m.shuffle_exchange_segment() == 2; }},
        {"sector", QV_VarSector, [](QvMachine& m) { m.set_sector(0); }, [](QvMachine& m) { m.set_sector(2); },
         [](QvMachine& m) { return m.sector() == 2; }},
        {"swap_space", QV_VarSwapSpace, [](QvMachine& m) { m.set_swap_space(0); },
         [](QvMachine& m) { m.set_swap_space(9); }, [](QvMachine& m) { return m.swap_space() == 9; }},
        {"cpus", QV_VarCpus, [](QvMachine& m) { m.set_cpus(0); }, [](QvMachine& m) { m.set_cpus(16); },
         [](QvMachine& m) { return m.cpus() == 16; }},
        {"machine_speed", QV_VarMachineSpeed, [](QvMachine& m) { m.set_machine_speed(1.0); },
         [](QvMachine& m) { m.set_machine_speed(2.0); }, [](QvMachine& m) { return m.machine_speed() == 2.0; }},
        {"real_memory", QV_VarRealMemory, [](QvMachine& m) { m.set_real_memory(0); },
         [](QvMachine& m) { m.set_real_memory(64); }, [](QvMachine& m) { return m.real_memory() == 64; }},
        {"subnet", QV_VarSubnet, [](QvMachine& m) { m.set_subnet(""); },
         [](QvMachine& m) { m.set_subnet("10.0.0"); }, [](QvMachine& m) { return m.subnet() == "10.0.0"; }},
        {"schedd_runs_here", QV_VarScheddRunsHere, [](QvMachine& m) { m.set_schedd_runs_here(0); },
         [](QvMachine& m) { m.set_schedd_runs_here(1); }, [](QvMachine& m) { return m.schedd_runs_here() == 1; }},
    };
}

TEST(MachineSetters, EqualValueLeavesBitsAloneAndNewValueMarksOnlyItsAttribute) {
    const std::vector<SetterCase> cases = setterCases();
    for (const SetterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each row, so its bits start clear and its attributes hold their
        // defaults. Sharing one would let an earlier row's value or bit decide a later row.
        QvMachine m;
        c.same(m);
        EXPECT_FALSE(m.changeBits().any());
        c.other(m);
        EXPECT_TRUE(c.stored(m));
        // Looks at the whole table, not just at the row's own bit, so a setter that marks a
        // neighbouring attribute as well is caught. The message names the row whose bit was wrong.
        for (const SetterCase& o : cases) EXPECT_EQ(m.changeBits().isSet(o.spec), o.spec == c.spec) << o.name;
        // Clears the mark left by the first call. Without it the repeated call below could not be
        // told apart from one that marked nothing.
        m.changeBits().resetChangeBits();
        c.other(m);  // the value it now has
        EXPECT_FALSE(m.changeBits().any());
    }
}

// The list setters do not compare with what is stored, unlike the scalar setters in the table
// above. A null list is accepted, leaves the feature list empty and still sets the bit, even on a
// machine whose list was empty before.
TEST(MachineSetters, FeatureAndPoolListsAreAlwaysMarked) {
    QvMachine m;
    m.set_feature_list(nullptr);
    EXPECT_TRUE(m.changeBitIsSet(QV_VarFeatureList));
    EXPECT_EQ(m.feature_list().size(), 0);

    Vector<string> features(0, 5);
    features.insert("gpu");
    features.insert("ssd");
    Element* list = ArrayElement::from(features);
    for (int round = 0; round < 2; ++round) {
        // Reset inside the loop, so the second round shows that passing an identical list marks
        // the attribute by itself and not through a bit left over from the first.
        m.changeBits().resetChangeBits();
        m.set_feature_list(list);  // the same list twice: marked both times
        EXPECT_TRUE(m.changeBitIsSet(QV_VarFeatureList));
        ASSERT_EQ(m.feature_list().size(), 2);
        EXPECT_EQ(m.feature_list()[1], "ssd");
    }
    // The test still owns the element after both calls, as set_feature_list does not take it over,
    // and it releases the element once.
    list->deallocate();

    m.changeBits().resetChangeBits();
    m.set_pool_list(nullptr);
    EXPECT_TRUE(m.changeBitIsSet(QV_VarPoolList));
}

// NaN compares unequal to itself, so the setters' equality check cannot skip a repeated NaN.
// Storing it twice marks load_average twice.
TEST(MachineSetters, NaNNeverEqualsAndNegativeDelayIsStoredAsZero) {
    QvMachine m;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    m.set_load_average(nan);
    m.changeBits().resetChangeBits();
    m.set_load_average(nan);
    EXPECT_TRUE(m.changeBitIsSet(QV_VarLoadAverage));
    EXPECT_TRUE(std::isnan(m.load_average()));

    m.set_hierarchical_level_delay(5);
    m.changeBits().resetChangeBits();
    // The change is judged on the stored value, not on the argument: -3 becomes 0, which differs
    // from the 5 held now, so the bit is set. On a new machine, which already holds 0, the same
    // call marks nothing, as the setter table shows.
    m.set_hierarchical_level_delay(-3);
    EXPECT_EQ(m.hierarchical_level_delay(), 0.0);
    EXPECT_TRUE(m.changeBitIsSet(QV_VarMachineLevelDelay));
}

// Setting one step, appending the same list and appending a single name gives 1 + 1 + 1 = 3
// entries, so a repeated h.1.0 is kept and h.2.0 lands at index 2. A null list empties the steps,
// and none of these calls sets a bit.
TEST(MachineSetters, StepListTakesNoChangeBit) {
    QvMachine m;
    Vector<string> steps(0, 5);
    steps.insert("h.1.0");
    Element* e = ArrayElement::from(steps);
    m.set_step_list(e);
    m.append_step_list(e);
    m.append_step("h.2.0");
    e->deallocate();
    ASSERT_EQ(m.step_list().size(), 3);
    EXPECT_EQ(m.step_list()[2], "h.2.0");
    m.set_step_list(nullptr);
    EXPECT_EQ(m.step_list().size(), 0);
    EXPECT_FALSE(m.changeBits().any());
}

TEST(ChangeBits, BitIsNumberLessOriginLessOneAndNothingOutsideIsMarked) {
    struct Case {
        int spec;
        bool marks;
    };
    // With the origin at 25000 and 25201 as the upper end there are 25201 - 25000 - 1 = 200 bits.
    // 25001 maps to bit 0 and 25200 to bit 199. 25000 would be bit -1 and 25201 bit 200, so both
    // must be ignored, as must a negative number.
    const Case cases[] = {
        {24999, false}, {25000, false}, {25001, true}, {25058, true}, {25200, true}, {25201, false}, {99999, false},
        {-5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        // A fresh set for each number, so any() speaks for this number alone.
        ChangeBits bits(QV_QvMachineORIGIN, static_cast<QV_Specification>(25201));
        EXPECT_EQ(bits.size(), 200);
        bits.setChangeBit(static_cast<QV_Specification>(c.spec));
        EXPECT_EQ(bits.any(), c.marks);
        // isSet is asked about numbers outside the range too and must answer false for them, as
        // setChangeBit ignores them.
        EXPECT_EQ(bits.isSet(static_cast<QV_Specification>(c.spec)), c.marks);
    }
    // Inside the range, marking one attribute must leave the next number unmarked, and clearing it
    // must leave the whole set empty again.
    ChangeBits bits(QV_QvMachineORIGIN, static_cast<QV_Specification>(25201));
    bits.setChangeBit(QV_VarDisk);
    EXPECT_FALSE(bits.isSet(static_cast<QV_Specification>(QV_VarDisk + 1)));
    bits.clearChangeBit(QV_VarDisk);
    EXPECT_FALSE(bits.any());
}

// Two values are kept. getVersion follows each call, while getLastKnownVersion ignores -1: after
// 230 and then -1 they read -1 and 230. A machine that was given no version reports -1 as its last
// known one.
TEST(MachineVersion, SetVersionMarksProtocolAndMinusOneKeepsTheLastKnown) {
    QvMachine m("versioned.example");
    EXPECT_EQ(m.getLastKnownVersion(), -1);
    m.setVersion(230);
    EXPECT_TRUE(m.changeBitIsSet(QV_VarProtocol));
    EXPECT_EQ(m.getLastKnownVersion(), 230);
    m.changeBits().resetChangeBits();
    // The bits were reset just before, so this shows that forgetting the version counts as a
    // change of the protocol attribute too.
    m.setVersion(-1);
    EXPECT_TRUE(m.changeBitIsSet(QV_VarProtocol));
    EXPECT_EQ(m.getVersion(), -1);
    EXPECT_EQ(m.getLastKnownVersion(), 230);
}

TEST(MachineHeartbeat, TracedOnlyWithTheQueryFlag) {
    QvMachine m("hb.example");
    {
        // This mask differs from the one used below by the single bit 0x20000. Without that bit
        // the state is stored and read back as usual, but no text is written. The inner block ends
        // this capture before the next one starts.
        LogCapture log(0x2000000ULL);
        m.setMachineHeartbeatStatusValue(HB_UP);
        EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_UP);
        EXPECT_EQ(log.take(), "");
    }
    LogCapture log(0x2020000ULL);
    m.setMachineHeartbeatStatusValue(HB_DOWN);
    EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_DOWN);
    // Taken after both the setter and the getter have run, because reading the state is traced as
    // well as setting it. The expected texts, down to the two spaces before the 2, must match the
    // trace formats exactly.
    const std::string text = log.take();
    EXPECT_NE(text.find(": hb.example heartbeat state is set to  2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("HB: "), std::string::npos) << text;
    EXPECT_NE(text.find(": hb.example heartbeat state is 2\n"), std::string::npos) << text;
}

// reInit answers 0 while no default stanza is there and the machine type is not hybrid. It answers
// 1 as soon as the installed reader calls QV_MachineType hybrid, with nothing else about the
// machine changed.
TEST(MachineReInit, HybridTypesAndDefaultStanza) {
    QvMachine m("reinit.example");
    EXPECT_EQ(m.reInit(), 0);  // no default stanza
    QvConfigReaders readers;
    readers.isHybrid = [](QV_Type t) { return t == QV_MachineType; };
    QvConfig::installReaders(readers);
    EXPECT_EQ(m.reInit(), 1);
    // The readers are installed for the whole process, not for this machine. Putting an empty set
    // back keeps later tests from seeing machines as hybrid.
    QvConfig::installReaders(QvConfigReaders{});
}

TEST(MachineTable, FindGivesTheSameRecordWithAReferenceWhateverTheSpelling) {
    QvMachine* made = QvMachine::get_machine("Alpha.table.example");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(QvMachine::get_machine("alpha"), made);  // made once
    // Counted after both get_machine calls, so the figure already includes whatever references
    // they added, and each lookup below can be measured against it.
    const int before = made->display_ref();
    struct Case {
        const char* name;
        bool found;
    };
    // Case is ignored and the short name finds the qualified record. A different domain does not
    // match, even with the same first part, nor does a longer name that merely begins with alpha.
    // Empty and null names find nothing.
    const Case cases[] = {{"alpha", true},
                          {"ALPHA.table.example", true},
                          {"alpha.other.example", false},
                          {"alphabet", false},
                          {"", false},
                          {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        QvMachine* m = QvMachine::find_machine(c.name);
        EXPECT_EQ(m == made, c.found);
        if (m == nullptr) continue;
        // A successful find hands over one reference, which the caller must release. Because each
        // row gives its own back, the count returns to its starting value after the loop.
        EXPECT_EQ(m->display_ref(), before + 1);
        m->rel_ref(nullptr);
    }
    EXPECT_EQ(made->display_ref(), before);
    // The framework's lookup sees the same record.
    Machine* f = Machine::find_machine("alpha");
    EXPECT_EQ(f, static_cast<Machine*>(made));
    if (f) f->rel_ref(nullptr);
}

TEST(MachineTable, WalksInNameOrderUnderTheReadLock) {
    // Filed as c, a, b on purpose, so that the sorted result cannot come from the order of
    // insertion.
    for (const char* n : {"walk-c", "walk-a", "walk-b"}) ASSERT_NE(QvMachine::get_machine(n), nullptr);
    std::vector<std::string> seen;
    MachineTable::traverse([&](Machine* m) {
        EXPECT_TRUE(MachineTable::MachineSync().lockedShared());
        // The table is shared by all tests in the process, so the callback keeps only this test's
        // names. The order is checked among those three, with other machines possibly visited in
        // between.
        if (std::string(m->name().data()).rfind("walk-", 0) == 0) seen.push_back(m->name().data());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"walk-a", "walk-b", "walk-c"}));
    // The lock that each callback saw held for reading must be gone when traverse returns.
    EXPECT_TRUE(MachineTable::MachineSync().unlocked());
}

TEST(MachineRouting, AttributesTravelAndTheNameIsKey) {
    QvMachine* m = QvMachine::get_machine("route.example");
    m->set_architecture("ppc64");
    // Does not fit in 32 bits, so the comparison after decoding also shows that the wire form
    // carries the full width.
    m->set_disk(123456789012LL);
    m->set_load_average(0.75);
    m->set_startd_state("Running");
    m->append_step("route.1.0");
    Element* got = modeltest::roundTrip(m);
    ASSERT_NE(got, nullptr);
    QvMachine* r = dynamic_cast<QvMachine*>(got);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->architecture(), "ppc64");
    EXPECT_EQ(r->disk(), 123456789012LL);
    EXPECT_EQ(r->load_average(), 0.75);
    EXPECT_EQ(r->startd_state(), "Running");
    EXPECT_EQ(r->name(), "");  // a record's name comes from its key, not its body
    Element::discard(r);

    // The key is what carries the name: it matches the machine, and locate uses it to find the
    // filed record itself, not a copy. locate adds a reference, released below, and the key
    // element is the test's to deallocate.
    Element* key = m->key();
    EXPECT_TRUE(m->matches(key));
    EXPECT_EQ(QvMachine::locate(*key), m);
    m->rel_ref(nullptr);  // the reference locate handed over
    key->deallocate();
}

// A machine list matches a received name as nameCompare does: the short
// name of a machine it holds updates that machine and adds no link.
TEST(MachineRouting, AListMergeMatchesAShortNameToTheQualifiedMachine) {
    QvMachine* held = QvMachine::get_machine("alias9.example.com");
    auto* sent = new QvMachine("ALIAS9");  // not filed: the sender's own record
    sent->set_architecture("ppc64");
    ContextList<QvMachine> from, into;
    ContextList<QvMachine>::cursor_t c = nullptr;
    from.insert_last(sent, c);
    // The cursor still refers to a position in the first list, so it is cleared before it is used
    // with the second.
    c = nullptr;
    into.insert_last(held, c);
    sdotest::MemoryWire w(0);
    // Sent ahead of the list, this tells the receiver to update an entry that matches and append
    // one that does not. ALIAS9 matches alias9.example.com, so the held machine takes the
    // architecture and the list stays at one entry.
    w.out->refreshRoute(NetRecordStream::UPDATE_OR_APPEND);
    ASSERT_TRUE(from.route(*w.out));
    ASSERT_TRUE(into.route(w.reader()));
    EXPECT_EQ(into.size(), 1);
    c = nullptr;
    // Compares pointers: the list must still link the same record, updated in place, and not a
    // replacement with equal contents.
    EXPECT_EQ(into.next(c), held);
    EXPECT_EQ(held->architecture(), "ppc64");
}

// The low byte of the route word tells the rows apart: 0xe4 is 228, the forwarded machine data,
// and 0x13 is 19, the schedd's report. Under 19 the decoded record keeps the -1 of a new machine.
// In the last row the decode fails, so its received value is not looked at.
TEST(MachineRouting, TheVersionTravelsOnlyWithForwardedMachineData) {
    QvMachine* m = QvMachine::get_machine("version.example");
    const struct {
        int version;
        RouteFlag_t route;
        bool decodes;
        int received;
    } cases[] = {
        {230, 0xc30000e4, true, 230},  // resource manager to central manager
        {230, 0xbc0000e4, true, 230},  // region manager to resource manager
        {230, 0x23000013, true, -1},   // the schedd's report: no version
        {-5, 0xc30000e4, false, 0},    // no peer has a negative version
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        m->setVersion(c.version);
        Element* got = modeltest::roundTrip(m, c.route);
        // A null result is the expected outcome for the negative version, so it is checked against
        // the row before the loop moves on.
        ASSERT_EQ(got != nullptr, c.decodes);
        if (got == nullptr) continue;
        QvMachine* r = dynamic_cast<QvMachine*>(got);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->getLastKnownVersion(), c.received);
        Element::discard(got);
    }
}

// The S3 count of the day and its day stamp go with the forwarded machine
// data (228) and never with a startd's report (20), whose node knows none.
TEST(MachineRouting, TheS3CountTravelsOnlyWithForwardedMachineData) {
    QvMachine* m = QvMachine::get_machine("s3count.example");
    m->setS3PerDay(3);
    // The stamp lies just beyond 32 bits: cut to 32 bits it would read back as 0, the same as a
    // stamp that did not travel, and the first row would fail.
    m->setS3TimeStamp(int64_t{1} << 32);
    EXPECT_TRUE(m->changeBitIsSet(QV_VarMachineS3PerDay));
    EXPECT_TRUE(m->changeBitIsSet(QV_VarMachineS3TimeStamp));
    const struct {
        RouteFlag_t route;
        int count;
        int64_t stamp;
    } cases[] = {
        {0xc30000e4, 3, int64_t{1} << 32},  // resource manager to central manager
        {0x2c000014, 0, 0},                 // a startd's report
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        Element* got = modeltest::roundTrip(m, c.route);
        ASSERT_NE(got, nullptr);
        QvMachine* r = dynamic_cast<QvMachine*>(got);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->s3PerDay(), c.count);
        EXPECT_EQ(r->s3TimeStamp(), c.stamp);
        Element::discard(got);
    }
}

// A schedd's report of its machine (19, to either destination) carries the
// name and the schedd's counts only: decoded into a record that holds the
// startd's data it changes the counts and leaves the rest. Under any other
// route word the whole record travels.
TEST(MachineRouting, AScheddsReportChangesOnlyTheScheddsAttributes) {
    // Flattens the counts into a vector, so that one comparison covers them and a failure prints
    // the values. A count added to ScheddCounts is compared only if it is listed here too.
    auto countsOf = [](const QvMachine& m) {
        const QvMachine::ScheddCounts c = m.scheddCounts();
        return std::vector<int>{c.running, c.pending, c.starting, c.idle, c.unexpanded, c.held, c.removed,
                                c.remove_pending, c.completed, c.not_run, c.state, c.total_jobs};
    };
    auto route = OutboundTransAction::makeRouteFlag;
    const struct {
        const char* what;
        RouteFlag_t route;
        bool whole;
    } cases[] = {
        {"schedd to resource manager", route(QV_XactSchedd, QV_XactResd, ScheddInfoTransaction), false},
        {"schedd to central manager", route(QV_XactSchedd, QV_XactCM, ScheddInfoTransaction), false},
        {"startd to resource manager", route(QV_XactStartd, QV_XactResd, StartdInfoTransaction), true},
        {"another command of the schedd", route(QV_XactSchedd, QV_XactStartd, JobStartCmd), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Plays the receiver, already holding startd data, an adapter and counts of 9. The counts
        // differ from those sent, 4 running and 11 in total, so an update that did not happen
        // would show.
        QvMachine record("both.example");
        record.set_startd_state("Idle");
        record.set_cpus(16);
        record.set_architecture("x86_64");
        record.addAdapter(new QvAdapter("en0"));
        QvMachine::ScheddCounts before;
        before.running = 9;
        before.total_jobs = 9;
        record.setScheddCounts(before);

        // The schedd's own record: its counts, and no startd data.
        QvMachine schedd("both.example");
        QvMachine::ScheddCounts now;
        now.running = 4;
        now.pending = 1;
        now.idle = 2;
        now.held = 1;
        now.completed = 3;
        now.state = scheddDraining;
        now.total_jobs = 11;
        schedd.setScheddCounts(now);
        // The adapter shows whether more than the counts travelled. When the whole record goes,
        // en9 joins the receiver's en0 and does not replace it; under a schedd's report en9 stays
        // behind.
        schedd.addAdapter(new QvAdapter("en9"));

        sdotest::MemoryWire w(c.route);
        ASSERT_TRUE(schedd.route(*w.out));
        // Pointing into at the existing record makes the decoder fill that record, which the
        // checks below then read.
        Element* into = &record;
        ASSERT_TRUE(Element::route_decode(w.reader(), into));
        EXPECT_EQ(countsOf(record), countsOf(schedd));
        // A whole record also overwrites with values the sender has not set: its empty state, 0
        // cpus and empty architecture replace Idle, 16 and x86_64. The counts-only report leaves
        // these three as they were.
        EXPECT_STREQ(record.startd_state().data(), c.whole ? "" : "Idle");
        EXPECT_EQ(record.cpus(), c.whole ? 0 : 16);
        EXPECT_STREQ(record.architecture().data(), c.whole ? "" : "x86_64");
        std::vector<std::string> adapters;
        QvAdapterList::cursor_t cur = nullptr;
        for (QvAdapter* a = record.getFirstAdapter(cur); a != nullptr; a = record.getNextAdapter(cur))
            adapters.push_back(a->name().data());
        EXPECT_EQ(adapters, c.whole ? (std::vector<std::string>{"en0", "en9"}) : (std::vector<std::string>{"en0"}));
    }
}

// The group is rebuilt from the wire and asked for its member names through a functor that
// collects them. The names are sorted before the comparison, so the test does not rely on the
// order in which members are visited.
TEST(MachineGroupRouting, MembersTravelByNameWithTheirRecords) {
    QvMachineGroup* g = new QvMachineGroup("frame9");
    g->get_ref("test");
    for (const char* name : {"member1.example", "member2.example"}) {
        QvMachine* m = QvMachine::get_machine(name);
        m->set_startd_state("Idle");
        g->addMember(m);
    }
    Element* got = modeltest::roundTrip(g, 0xc30000e4);
    auto* back = dynamic_cast<QvMachineGroup*>(got);
    ASSERT_NE(back, nullptr);
    // The decoded group is held by a reference while it is read, and released under the same tag.
    // The groups made with new above and below are treated alike.
    back->get_ref("test");
    AllMachinesFunctor names;
    back->traverseMemberMachineNames(names);
    std::vector<std::string> seen;
    for (int i = 0; i < names.names.size(); ++i) seen.push_back(names.names[i].c_str());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"member1.example", "member2.example"}));
    back->rel_ref("test");
    // An empty group travels with an empty list.
    QvMachineGroup* empty = new QvMachineGroup("frame10");
    empty->get_ref("test");
    Element* none = modeltest::roundTrip(empty, 0xc30000e4);
    auto* e = dynamic_cast<QvMachineGroup*>(none);
    ASSERT_NE(e, nullptr);
    e->get_ref("test");
    EXPECT_EQ(e->memberCount(), 0);
    e->rel_ref("test");
    empty->rel_ref("test");
    g->rel_ref("test");
}

}  // namespace

namespace {

// Records the order it runs in and the thread it runs on.
class LocalProbe : public OutboundTransAction {
public:
    // Shared by the test thread and the pool's workers, so its fields are read and written under
    // m. It must outlive each probe that refers to it, since a probe still writes here in its
    // destructor.
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<int> seqs;
        std::vector<std::thread::id> threads;
        std::vector<int> machine_refs;  // while running
        int deaths = 0;
    };
    LocalProbe(Seen& s, int seq) : OutboundTransAction(19, SockStream), s_(s), seq_(seq) {}
    // Counts each probe's end, whether it ran or was refused, and this is what the test waits on.
    // The count and the wake-up happen under the lock, so the waiting thread cannot miss the
    // change.
    ~LocalProbe() override {
        std::lock_guard<std::mutex> g(s_.m);
        ++s_.deaths;
        s_.cv.notify_all();
    }
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        std::lock_guard<std::mutex> g(s_.m);
        s_.seqs.push_back(seq_);
        s_.threads.push_back(std::this_thread::get_id());
        // Read while the command runs, when the queued transaction must still be holding its
        // machine.
        s_.machine_refs.push_back(peerMachine()->display_ref());
    }

private:
    Seen& s_;
    int seq_;
};

}  // namespace

// The machine's local queue is the process's pool: arrival order, another
// thread, a reference on the machine for every queued transaction, and a
// new pool after the frame's shutdown.
TEST(MachineLocalQueue, RunsInArrivalOrderOnThePoolWithTheMachineHeld) {
    LocalProbe::Seen seen;
    QvMachine* m = QvMachine::get_machine("localq.example");
    ASSERT_NE(m, nullptr);
    // The baseline before anything is queued. Later counts are compared with it: higher while a
    // probe runs, equal again once the pool is drained.
    const int refs = m->display_ref();
    for (int seq = 0; seq < 20; ++seq) ASSERT_EQ(m->queueLocal(new LocalProbe(seen, seq)), 1);
    std::unique_lock<std::mutex> lk(seen.m);
    // Waits for the destructors and not for the commands, so the 20 probes are gone when the
    // results are read. The wait gives up seen.m while it sleeps, which the workers need, and the
    // time limit turns a stuck queue into a failure.
    ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen.deaths == 20; }));
    std::vector<int> expected;
    for (int seq = 0; seq < 20; ++seq) expected.push_back(seq);
    // The sequence must match exactly, so transactions for one machine may not overtake each
    // other, however many workers the pool has.
    EXPECT_EQ(seen.seqs, expected);
    for (std::thread::id t : seen.threads) EXPECT_NE(t, std::this_thread::get_id());
    for (int r : seen.machine_refs) EXPECT_GT(r, refs);
    // Must be given up before more probes are made: their destructors lock seen.m, the refused
    // one's included, and a std::mutex cannot be locked again by the thread that holds it.
    lk.unlock();
    // The last one has let the machine go once no worker runs.
    LocalQueuePool::process().drain();
    EXPECT_EQ(m->display_ref(), refs);
    EXPECT_GE(LocalQueuePool::process().size(), 1);

    // The frame's shutdown; a frame started again in the process queues on
    // a new pool.
    LocalQueuePool& first = LocalQueuePool::process();
    // The reference first is still used after this call: the old pool remains a valid object, but
    // it has no threads and answers 0 to enqueue. The refused probe is destroyed all the same,
    // which adds to deaths.
    LocalQueuePool::shutdownProcess(LocalQueuePool::Drop);
    EXPECT_EQ(first.threads(), 0);
    EXPECT_EQ(first.enqueue(new LocalProbe(seen, -1), m), 0);
    // The machine keeps no tie to the pool that was shut down. Queueing through it works again,
    // and process() now gives a different pool.
    ASSERT_EQ(m->queueLocal(new LocalProbe(seen, 20)), 1);
    EXPECT_NE(&LocalQueuePool::process(), &first);
    lk.lock();
    // 22 deaths are the first 20 probes, the refused one with -1 and the one run on the new pool.
    // Only 21 sequence numbers are recorded, because the refused probe died without running its
    // command.
    ASSERT_TRUE(seen.cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen.deaths == 22; }));
    EXPECT_EQ(seen.seqs.back(), 20);
    EXPECT_EQ(seen.seqs.size(), 21u) << "the refused one never ran";
}
