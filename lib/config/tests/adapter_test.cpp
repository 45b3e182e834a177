// The adapter model: name tables, heartbeat and state accessors with their
// traces, requirement and service questions, the machine's adapter list on
// the wire (an aggregate with its managed adapters included), the scrub of
// adapters a report left out, and adapter stanzas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigFiles.h"
#include "config/QvAdapter.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvSwitchAdapter.h"
#include "job/tests/MemoryWire.h"
#include "sdo/tests/element_streams.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

using sdotest::ints;
using sdotest::xstr;

// Several codes share one name (3 and 4 both give ErrNTBL, 17 and 18 both ErrKTB), so a name can't
// be turned back into its code. The rows 22, 1000 and -1 lie outside the named codes and check the
// fallback, which is the same NOT READY that code 16 gives.
TEST(AdapterNames, TheTwoNameTables) {
    const struct {
        int value;
        const char* name;
    } states[] = {{0, "READY"},          {1, "ErrNotConnected"}, {2, "ErrNotInitialized"}, {3, "ErrNTBL"},
                  {4, "ErrNTBL"},        {5, "ErrAdapter"},      {6, "ErrInternal"},       {7, "ErrPerm"},
                  {8, "ErrVNSD"},        {9, "ErrInternal"},     {10, "ErrInternal"},      {11, "ErrDown"},
                  {12, "ErrAdapter"},    {13, "ErrInternal"},    {14, "ErrType"},          {15, "ErrNTBLVersion"},
                  {16, "NOT READY"},     {17, "ErrKTB"},         {18, "ErrKTB"},           {19, "ErrKTBVersion"},
                  {20, "ErrDown"},       {21, "ErrNotConfigured"}, {22, "NOT READY"},      {1000, "NOT READY"},
                  {-1, "NOT READY"}};
    for (const auto& c : states) EXPECT_STREQ(translateAdapterConnectionStateName(c.value), c.name) << c.value;
    // Code 0 has a name of its own, HB_UNKNOWN, while values outside the table such as 4 or -1
    // come back as plain UNKNOWN. A log reader can thus tell a status not yet known from a value
    // that is no status.
    const struct {
        int value;
        const char* name;
    } beats[] = {{0, "HB_UNKNOWN"}, {1, "HB_UP"}, {2, "HB_DOWN"}, {3, "HB_REGION_DOWN"}, {4, "UNKNOWN"},
                 {9, "UNKNOWN"},    {-1, "UNKNOWN"}};
    // The code is streamed into the message because a failed string comparison alone would show
    // the two names but not which row they came from.
    for (const auto& c : beats) EXPECT_STREQ(translateAdapterHeartbeatStatusName(c.value), c.name) << c.value;
}

// An adapter that keeps a connection state and counts the evaluations.
class CountingAdapter : public QvAdapter {
public:
    explicit CountingAdapter(const char* name) : QvAdapter(name) {}
    // This override stores the state, which makes the outcome of an evaluation visible; the plain
    // adapter at the end of the next test shows what happens without it.
    void setAdapterConnectionStateValue(AdapterStatus_t s) override { _connection_state = s; }
    // Counts first and then runs the base evaluation, so the real heartbeat rules still decide the
    // state. The count rises only if the heartbeat setter reaches this method by virtual dispatch.
    void evaluateAdapterConnectionStatus() override {
        ++evaluations;
        QvAdapter::evaluateAdapterConnectionStatus();
    }
    int evaluations = 0;
};

TEST(AdapterStates, SettingTheCurrentHeartbeatChangesNothing) {
    CountingAdapter a("en0");
    // A new adapter already holds HB_UNKNOWN, so this call sets the value it has and must return
    // without an evaluation.
    a.setAdapterHeartbeatStatusValue(HB_UNKNOWN);
    EXPECT_EQ(a.evaluations, 0);
    // The steps act on one adapter in sequence and the last column is a running total, so rows
    // can't be reordered or removed alone. HB_UP shows why: in the first row it leaves the unknown
    // state, but after HB_DOWN it turns ErrDown into good and brings the total to 3.
    const struct {
        HeartbeatStatus_t to;
        AdapterStatus_t connection;
        int evaluations;
    } steps[] = {
        {HB_UP, ADAPTER_STATUS_UNKNOWN, 1},    // unknown stays as reported
        {HB_UP, ADAPTER_STATUS_UNKNOWN, 1},    // the same status: no evaluation
        {HB_DOWN, ADAPTER_STATUS_DOWN, 2},
        {HB_UP, ADAPTER_STATUS_GOOD, 3},       // up again from ErrDown
        {HB_REGION_DOWN, ADAPTER_STATUS_DOWN, 4},
        {HB_UNKNOWN, ADAPTER_STATUS_DOWN, 5},  // unknown leaves the state
    };
    for (const auto& s : steps) {
        a.setAdapterHeartbeatStatusValue(s.to);
        EXPECT_EQ(a.adapterHeartbeatStatusValue(), s.to);
        EXPECT_EQ(a.adapterConnectionStateValue(), s.connection) << s.to;
        EXPECT_EQ(a.evaluations, s.evaluations) << s.to;
    }
    // The base class keeps no connection state of its own.
    QvAdapter plain("en1");
    // The same HB_DOWN moved the counting adapter to ADAPTER_STATUS_DOWN. Here the evaluation has
    // nowhere to keep its result, so the accessor still answers unknown.
    plain.setAdapterHeartbeatStatusValue(HB_DOWN);
    EXPECT_EQ(plain.adapterConnectionStateValue(), ADAPTER_STATUS_UNKNOWN);
}

// Each trace tests one flag and prints under the other: only both show it.
TEST(AdapterStates, TracesNeedBothCrossedFlags) {
    // The two middle rows each leave out one of the crossed flags, so a trace that checked a
    // single flag would show up in one of them and fail.
    const struct {
        uint64_t mask;
        bool shown;
    } masks[] = {{D_ALWAYS, false}, {D_ALWAYS | D_FULLDEBUG, false}, {D_ALWAYS | D_HEARTBEAT, false},
                 {D_ALWAYS | D_FULLDEBUG | D_HEARTBEAT, true}};
    for (const auto& m : masks) {
        // Each mask needs a new adapter. A reused one would already be at HB_UP, and the expected
        // line about the change from HB_UNKNOWN could not be printed again.
        QvAdapter a("en0");
        LogCapture log(m.mask);
        a.setAdapterHeartbeatStatusValue(HB_UP);
        // The results of these three accessors are dropped on purpose: reading a state writes a
        // trace line, and that line is what the test wants.
        a.adapterHeartbeatStatusValue();
        a.adapterConfigStateValue();
        a.adapterConnectionStateValue();
        std::string text = log.take();
        // The four lines are looked for one by one, so other output under the same mask does no
        // harm. Config and connection state both read NOT READY because nothing has set them on
        // this adapter.
        for (const char* line : {"en0 heartbeat state is being changed from HB_UNKNOWN to HB_UP\n",
                                 "en0 heartbeat state is HB_UP\n", "en0 config state is NOT READY\n",
                                 "en0 connection state is NOT READY\n"})
            EXPECT_EQ(text.find(line) != std::string::npos, m.shown) << m.mask << " " << line;
    }
}

TEST(AdapterQuestions, RequirementsAndServiceByWhen) {
    QvAdapter a("en0");
    a.setNetworkType("ethernet");
    // A requirement is met by either the adapter's name or its network type, so en0 and ethernet
    // both match, while ib is neither.
    EXPECT_TRUE(a.forRequirement(AdapterReq("en0")));
    EXPECT_TRUE(a.forRequirement(AdapterReq("ethernet")));
    EXPECT_FALSE(a.forRequirement(AdapterReq("ib")));
    EXPECT_TRUE(a.isUsageOf(&a));
    EXPECT_EQ(a.proxy(), &a);

    // The real count and the counts per virtual space are kept apart. Exclusive use has 7 real, 1
    // in space 0 and 5 in space 2, with space 1 left at zero; these differing numbers show which
    // source an answer was taken from.
    a.exclusiveUse().setReal(7);
    a.exclusiveUse().setVirtual(0, 1);
    a.exclusiveUse().setVirtual(2, 5);
    a.serviceUse().setVirtual(1, 3);  // in use only at space 1
    // NOW over spaces 0 to 2 gives the largest count, max(1, 0, 5) = 5, and not the sum 6. The
    // service answer there is 1 although space 1 holds 3, so it is a yes or no and not a count.
    // FUTURE and SOMETIME read the real 7 whatever the span, IDEAL and PREEMPT give 0 even over
    // used spaces, and the undefined value 9 answers as NOW does.
    const struct {
        _can_service_when when;
        int current, last;  // the virtual spaces asked about
        int exclusive, service;
    } cases[] = {
        {NOW, 0, 0, 1, 0},      {RESUME, 0, 0, 1, 0},   {static_cast<_can_service_when>(9), 0, 0, 1, 0},
        {NOW, 0, 2, 5, 1},      {NOW, 1, 1, 0, 1},      {FUTURE, 0, 0, 7, 1},
        {SOMETIME, 0, 0, 7, 0}, {IDEAL, 0, 2, 0, 0},    {PREEMPT, 0, 2, 0, 0},
    };
    for (const auto& c : cases) {
        // The questions take no space argument; they use the span last set on each usage. Both
        // spans are set in each round, since otherwise a case would be answered with the span of
        // the one before.
        a.exclusiveUse().setVirtualSpaces(c.current, c.last);
        a.serviceUse().setVirtualSpaces(c.current, c.last);
        EXPECT_EQ(a.isExclusive(c.when), c.exclusive) << c.when << " " << c.current << "-" << c.last;
        EXPECT_EQ(a.inService(c.when), c.service) << c.when << " " << c.current << "-" << c.last;
    }
}

TEST(AdapterQuestions, AddressesByFamilyAndTheCopy) {
    QvAdapter a("en0");
    a.setInterfaceName("node1-en0");
    a.setInterfaceAddress("127.0.0.2");
    a.setInterfaceNetmask("255.0.0.0");
    a.setInterfaceAddressIpv6("::1");
    a.setInterfaceNetmaskIpv6("ffff::");
    a.setNodeNumber(4);
    a.exclusiveUse().setReal(2);
    EXPECT_EQ(a.interfaceAddress(AfInet), "127.0.0.2");
    EXPECT_EQ(a.interfaceAddress(AfInet6), "::1");
    // This overload also takes a requirement. The one passed names neither this adapter nor a
    // network type it has, and the netmask is still returned, so the caller has to do the matching
    // itself.
    EXPECT_EQ(a.interfaceNetmask(AdapterReq("x"), AfInet), "255.0.0.0");
    EXPECT_EQ(a.interfaceNetmask(AfInet6), "ffff::");
    string s;
    EXPECT_EQ(a.formatIPAddress(s, AfInet6), "::1");
    EXPECT_EQ(a.formatIPName(s), "node1-en0");
    // The whole interface name must match: node1 is a prefix of node1-en0 and is still refused.
    EXPECT_TRUE(a.ownsIPName("node1-en0"));
    EXPECT_FALSE(a.ownsIPName("node1"));

    // The copy carries the usage counts as well as the names and addresses, but not the reference
    // count: it starts at 0. Nobody else holds it, so the test must dispose of it with
    // deallocate().
    QvAdapter* copy = a.duplicate();
    EXPECT_EQ(copy->name(), "en0");
    EXPECT_EQ(copy->interfaceAddress(AfInet6), "::1");
    EXPECT_EQ(copy->nodeNumber(), 4);
    EXPECT_EQ(copy->exclusiveUse().getReal(), 2);
    EXPECT_EQ(copy->display_ref(), 0);
    copy->deallocate();

    QvAggregateAdapter agg("bond0");
    agg.managedAdapters().add(a.duplicate());
    // The copy is made through the aggregate's own duplicate() and handed back as a base pointer.
    // Its sub_type and its one managed adapter show that it was not cut down to a plain adapter.
    QvAdapter* aggCopy = agg.duplicate();
    EXPECT_EQ(aggCopy->sub_type(), QV_AggregateAdapterType);
    // isKindOf() accepts the object's own type and its base type, but not the reverse: a plain
    // adapter is no aggregate.
    EXPECT_TRUE(aggCopy->isKindOf(QV_AggregateAdapterType));
    EXPECT_TRUE(aggCopy->isKindOf(QV_AdapterType));
    EXPECT_FALSE(a.isKindOf(QV_AggregateAdapterType));
    EXPECT_EQ(static_cast<QvAggregateAdapter*>(aggCopy)->managedAdapters().size(), 1);
    aggCopy->deallocate();
}

// Builds a heap adapter that the callers hand to a machine or an aggregate. The interface name is
// derived from the name (en0 gives en0-if), and passing HB_UNKNOWN leaves the heartbeat as
// constructed.
QvAdapter* adapter(const char* name, const char* address, HeartbeatStatus_t hb) {
    auto* a = new QvAdapter(name);
    a->setInterfaceName(string(name) + "-if");
    a->setNetworkType("ethernet");
    a->setInterfaceAddress(address);
    a->setAdapterHeartbeatStatusValue(hb);
    return a;
}

// Walks the list with a cursor that must start as null and is advanced by next() until that
// returns null. The names come out in list order, so comparing the result checks the order as well
// as the members.
std::vector<std::string> names(QvAdapterList& l) {
    std::vector<std::string> out;
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = l.next(c); a != nullptr; a = l.next(c)) out.push_back(a->name().data());
    return out;
}

// Values travel with their type code in front: a string as code and text, an integer as code and
// number. The two helpers build such pieces for the expected bytes.
std::string strElem(const std::string& t) { return ints({QV_StringType}) + xstr(t); }
std::string intElem(int v) { return ints({QV_IntegerType, v}); }

// The bytes of one adapter as an item of the list: its key, then the
// adapter (type 0) with its entries and the closing 0.
TEST(AdapterWire, OneAdapterListItemHasItsFixedBytes) {
    QvMachine m("wire1.example");
    QvAdapter* a = adapter("en0", "127.0.0.2", HB_UP);
    a->setInterfaceNetmask("255.0.0.0");
    a->setNodeNumber(3);
    a->setAdapterConfigStateValue(ADAPTER_STATUS_GOOD);
    m.addAdapter(a);
    sdotest::MemoryWire w(0);
    ASSERT_TRUE(m.adapterList().route(*w.out));
    // The entries run from 14001 to 14011 in ascending order, and unset strings are sent as empty
    // instead of being skipped. Entry 14008 carries node number 3, 14009 the config state 0
    // (READY), 14010 the connection state 16 (NOT READY, never set here) and 14011 the heartbeat 1
    // (HB_UP). A changed id, order or type breaks this comparison.
    const std::string item = strElem("en0") + ints({QV_AdapterType}) + ints({14001}) + strElem("en0") +
                             ints({14002}) + strElem("en0-if") + ints({14003}) + strElem("ethernet") +
                             ints({14004}) + strElem("127.0.0.2") + ints({14005}) + strElem("255.0.0.0") +
                             ints({14006}) + strElem("") + ints({14007}) + strElem("") + ints({14008}) +
                             intElem(3) + ints({14009}) + intElem(0) + ints({14010}) + intElem(16) +
                             ints({14011}) + intElem(1) + ints({0});
    w.reader();
    const std::string body = w.body();
    // The item is searched for within the body, which leaves open what the list writes around it.
    // The second search starts one byte further on and makes sure the item was not written twice.
    size_t at = body.find(item);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(body.find(item, at + 1), std::string::npos);
    EXPECT_EQ(body.find(ints({QV_VarAdapterList})), std::string::npos) << "the list alone, not the machine";
}

// A machine without adapters keeps its form; one with adapters carries the
// list, an aggregate with its managed adapters in order.
TEST(AdapterWire, AMachinesAdapterListSurvivesEncodeAndDecode) {
    QvMachine plain("wire2.example");
    sdotest::MemoryWire empty(0);
    ASSERT_TRUE(plain.route(*empty.out));
    empty.reader();
    // The body must hold something first, or the missing list code in the next check would prove
    // nothing.
    ASSERT_FALSE(empty.body().empty());
    EXPECT_EQ(empty.body().find(ints({QV_VarAdapterList})), std::string::npos);

    QvMachine m("wire3.example");
    m.addAdapter(adapter("en0", "127.0.0.2", HB_UP));
    auto* bond = new QvAggregateAdapter("bond0");
    bond->setNetworkType("ethernet");
    // en2 is added before en1 on purpose: a list that sorted its members on the way would give the
    // wrong order after decoding.
    bond->managedAdapters().add(adapter("en2", "127.0.0.4", HB_DOWN));
    bond->managedAdapters().add(adapter("en1", "127.0.0.3", HB_UP));
    m.addAdapter(bond);
    m.addAdapter(adapter("ib0", "127.0.0.5", HB_REGION_DOWN));

    // The decoded machine is a separate object that the test owns and discards at the end. Its
    // adapters must therefore point back to it and not to m, which the machine() checks below
    // establish for a direct and for a managed adapter.
    Element* got = modeltest::roundTrip(&m);
    ASSERT_NE(got, nullptr);
    auto* r = dynamic_cast<QvMachine*>(got);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(names(r->adapterList()), (std::vector<std::string>{"en0", "bond0", "ib0"}));
    // One cursor serves getFirstAdapter() and the later getNextAdapter() calls, so the checks
    // follow list order: en0, then bond0, then ib0. The managed adapters are walked with a cursor
    // of their own, as reusing this one would lose the place.
    QvAdapterList::cursor_t c = nullptr;
    QvAdapter* first = r->getFirstAdapter(c);
    EXPECT_EQ(first->interfaceAddress(AfInet), "127.0.0.2");
    EXPECT_EQ(first->interfaceName(), "en0-if");
    EXPECT_EQ(first->adapterHeartbeatStatusValue(), HB_UP);
    EXPECT_EQ(first->machine(), r);
    QvAdapter* second = r->getNextAdapter(c);
    ASSERT_TRUE(second->isKindOf(QV_AggregateAdapterType));
    auto* agg = static_cast<QvAggregateAdapter*>(second);
    EXPECT_EQ(names(agg->managedAdapters()), (std::vector<std::string>{"en2", "en1"}));
    QvAdapterList::cursor_t mc = nullptr;
    QvAdapter* managed = agg->managedAdapters().next(mc);
    EXPECT_EQ(managed->adapterHeartbeatStatusValue(), HB_DOWN);
    EXPECT_EQ(managed->machine(), r);
    EXPECT_EQ(r->getNextAdapter(c)->adapterHeartbeatStatusValue(), HB_REGION_DOWN);
    Element::discard(got);
}

// A report decoded into the existing record updates the adapters it names
// in place; the scrub then drops those it left out, and a report without
// an adapter list drops none.
TEST(AdapterWire, DecodingIntoARecordAndTheScrub) {
    QvMachine held("wire4.example");
    QvAdapter* kept = adapter("en0", "127.0.0.2", HB_UNKNOWN);
    kept->setNodeNumber(8);
    held.addAdapter(kept);
    held.addAdapter(adapter("en1", "127.0.0.3", HB_UNKNOWN));
    auto* heldBond = new QvAggregateAdapter("bond0");
    heldBond->managedAdapters().add(adapter("en2", "127.0.0.6", HB_UNKNOWN));
    heldBond->managedAdapters().add(adapter("en3", "127.0.0.7", HB_UNKNOWN));
    held.addAdapter(heldBond);
    // The scrub returns how many adapters it dropped. Before a list has been decoded there is no
    // report to compare with, so it must drop none instead of treating them all as left out.
    EXPECT_EQ(held.scrubAdapterList(), 0) << "nothing decoded yet";

    // Compared with the held record, this report changes the address of en0, adds en5, leaves out
    // en1, and names en3 but not en2 inside bond0. That gives one case each for update, append and
    // removal, the removal at both levels.
    QvMachine sent("wire4.example");
    QvAdapter* en0 = adapter("en0", "127.0.0.9", HB_UP);
    en0->setNodeNumber(8);
    sent.addAdapter(en0);
    sent.addAdapter(adapter("en5", "127.0.0.5", HB_UP));
    auto* sentBond = new QvAggregateAdapter("bond0");
    sentBond->managedAdapters().add(adapter("en3", "127.0.0.8", HB_UP));
    sent.addAdapter(sentBond);
    sdotest::MemoryWire w(0);
    // The mode is set before the list is encoded. With it, an adapter whose name the receiver
    // already has is updated, and one it lacks, such as en5, is appended.
    w.out->refreshRoute(NetRecordStream::UPDATE_OR_APPEND);
    ASSERT_TRUE(sent.adapterList().route(*w.out));
    ASSERT_TRUE(held.adapterList().route(w.reader()));

    QvAdapterList::cursor_t c = nullptr;
    EXPECT_EQ(held.getFirstAdapter(c), kept) << "updated in place";
    EXPECT_EQ(kept->interfaceAddress(AfInet), "127.0.0.9");
    // Decoding alone removes nothing: en1 is still in its place and en5 has gone to the end.
    // Dropping is left to the scrub, which has to be called after the decode.
    EXPECT_EQ(names(held.adapterList()), (std::vector<std::string>{"en0", "en1", "bond0", "en5"}));
    EXPECT_EQ(held.scrubAdapterList(), 2) << "en1, and en2 of the aggregate";
    EXPECT_EQ(names(held.adapterList()), (std::vector<std::string>{"en0", "bond0", "en5"}));
    // The aggregate is the same object as before, with only its managed list reduced. Code that
    // holds a pointer to a reported adapter can go on using it.
    EXPECT_EQ(held.adapterList().find("bond0"), heldBond);
    EXPECT_EQ(names(heldBond->managedAdapters()), (std::vector<std::string>{"en3"}));
    EXPECT_EQ(heldBond->managedAdapters().find("en3")->interfaceAddress(AfInet), "127.0.0.8");
    EXPECT_EQ(held.adapterList().find("en5")->machine(), &held);
    // A scrub uses up what the decode recorded. If those marks stayed, or counted as missing
    // afterwards, a second call could drop adapters the last report did name.
    EXPECT_EQ(held.scrubAdapterList(), 0) << "a second scrub without a report";

    // A machine report without adapters keeps them all.
    QvMachine bare("wire4.example");
    bare.set_cpus(4);
    sdotest::MemoryWire w2(0);
    ASSERT_TRUE(bare.route(*w2.out));
    // The pointer already refers to the held record, so route_decode() fills that record instead
    // of making a new machine. The three adapters left are en0, bond0 and en5.
    Element* into = &held;
    ASSERT_TRUE(Element::route_decode(w2.reader(), into));
    EXPECT_EQ(held.scrubAdapterList(), 0);
    EXPECT_EQ(held.adapterList().size(), 3);
}

class AdapterStanzas : public ::testing::Test {
protected:
    // Each test installs the reader and drops its configuration afterwards, so that no stanzas
    // carry over to the next test. The fixture's members are destroyed after TearDown(), so
    // reset() runs while cfg still exists.
    void SetUp() override { QvConfigReader::install(); }
    void TearDown() override { QvConfigReader::reset(); }
    ConfigFiles files;
    QvConfig cfg{"AdapterStanzas"};
};

TEST_F(AdapterStanzas, MachinesBuildTheirAdaptersFromTheStanzas) {
    files.config("ADMIN_FILE = Quarv_admin\n");
    // The stanzas cover a machine with its own list (ad1), one that falls back to the default
    // stanza (ad2) and one with bad entries (ad3). A stanza with managed_adapters and no kind,
    // like bond0, becomes an aggregate.
    files.admin(
        "default: type = machine\n"
        "         adapters = en0\n"
        "ad1:     type = machine\n"
        "         adapters = bond0 ib0\n"
        "ad2:     type = machine\n"
        "ad3:     type = machine\n"
        "         adapters = en0 nowhere loop\n"
        "en0:     type = adapter\n"
        "         interface_name = $(host)-en0\n"
        "         network_type = ethernet\n"
        "         interface_address = 127.0.0.2\n"
        "         interface_netmask = 255.0.0.0\n"
        "         interface_address_ipv6 = ::1\n"
        "         interface_netmask_ipv6 = ffff::\n"
        "en1:     type = adapter\n"
        "         network_type = ethernet\n"
        "bond0:   type = adapter\n"
        "         network_type = ethernet\n"
        "         managed_adapters = en1, en0\n"
        "ib0:     type = adapter\n"
        "         network_type = infiniband\n"
        "loop:    type = adapter\n"
        "         managed_adapters = loop\n");
    ASSERT_EQ(cfg.read(), 1);
    // find_machine() returns the machine with a reference, which is given back at once. The
    // pointers are used long afterwards, so they rely on the machine being held elsewhere. Null is
    // passed through for the assertions that follow.
    auto machine = [](const char* name) {
        QvMachine* m = QvMachine::find_machine(name);
        if (m != nullptr) m->rel_ref("test");
        return m;
    };
    QvMachine* ad1 = machine("ad1");
    QvMachine* ad2 = machine("ad2");
    QvMachine* ad3 = machine("ad3");
    ASSERT_NE(ad1, nullptr);
    ASSERT_NE(ad2, nullptr);
    ASSERT_NE(ad3, nullptr);
    // A machine's own adapters line replaces the default one: ad1 does not get en0 in its list as
    // well.
    EXPECT_EQ(names(ad1->adapterList()), (std::vector<std::string>{"bond0", "ib0"}));
    QvAdapter* bond = ad1->adapterList().find("bond0");
    ASSERT_TRUE(bond->isKindOf(QV_AggregateAdapterType));
    // Managed adapters follow the order of the managed_adapters line, en1 before en0, and not the
    // order in which the stanzas stand in the file.
    EXPECT_EQ(names(static_cast<QvAggregateAdapter*>(bond)->managedAdapters()),
              (std::vector<std::string>{"en1", "en0"}));
    EXPECT_EQ(bond->machine(), ad1);
    EXPECT_EQ(ad1->adapterList().find("ib0")->networkType(), "infiniband");

    // The default machine stanza serves a node without adapters of its own.
    ASSERT_EQ(names(ad2->adapterList()), (std::vector<std::string>{"en0"}));
    QvAdapter* en0 = ad2->adapterList().find("en0");
    EXPECT_EQ(en0->interfaceAddress(AfInet), "127.0.0.2");
    EXPECT_EQ(en0->interfaceNetmask(AfInet), "255.0.0.0");
    EXPECT_EQ(en0->interfaceAddress(AfInet6), "::1");
    EXPECT_EQ(en0->interfaceNetmask(AfInet6), "ffff::");
    EXPECT_EQ(en0->networkType(), "ethernet");
    EXPECT_NE(en0, static_cast<QvAggregateAdapter*>(bond)->managedAdapters().find("en0")) << "each its own";
    EXPECT_EQ(ad1->adapterList().find("ib0")->interfaceAddress(AfInet), "") << "addresses are optional";

    // Unknown and self-managing adapters are reported and left out.
    EXPECT_EQ(names(ad3->adapterList()), (std::vector<std::string>{"en0", "loop"}));
    int reported = 0;
    for (const auto& d : QvConfigReader::diagnostics())
        if (d.text.find("unknown adapter nowhere") >= 0 || d.text.find("adapter loop manages itself") >= 0)
            ++reported;
    EXPECT_EQ(reported, 2);

    // A reread builds the lists again, not on top of the old ones.
    ASSERT_EQ(cfg.read(), 1);
    // The pointer from before the reread is used again, so the read must refresh the existing
    // machine record and not put a new one in its place.
    EXPECT_EQ(names(ad1->adapterList()), (std::vector<std::string>{"bond0", "ib0"}));
}

}  // namespace

namespace {

TEST_F(AdapterStanzas, TheKindKeyBuildsSwitchAdaptersAndRefusesOddNames) {
    files.config("ADMIN_FILE = Quarv_admin\n");
    // ib0 and ib1 are not on the machine's own adapters line. They are reached through agg0 and
    // still have to be built by their own stanzas' kind.
    files.admin(
        "ks1:     type = machine\n"
        "         adapters = eth0 agg0 ml0 bad sw.. \n"
        "eth0:    type = adapter\n"
        "         adapter_kind = ethernet\n"
        "ml0:     type = adapter\n"
        "         adapter_kind = multilink\n"
        "ib0:     type = adapter\n"
        "         adapter_kind = switch\n"
        "ib1:     type = adapter\n"
        "         adapter_kind = switch\n"
        "agg0:    type = adapter\n"
        "         adapter_kind = aggregate\n"
        "         managed_adapters = ib0, ib1\n"
        "bad:     type = adapter\n"
        "         adapter_kind = router\n"
        "sw..:    type = adapter\n"
        "         adapter_kind = switch\n");
    // An unknown kind does not fail the read. It costs the machine that one adapter, so bad is
    // missing from the list below while the entries around it are kept.
    ASSERT_EQ(cfg.read(), 1);
    QvMachine* m = QvMachine::find_machine("ks1");
    ASSERT_NE(m, nullptr);
    m->rel_ref("test");
    EXPECT_EQ(names(m->adapterList()), (std::vector<std::string>{"eth0", "agg0", "ml0", "sw.."}));
    QvAdapter* agg = m->adapterList().find("agg0");
    ASSERT_TRUE(agg->isKindOf(QV_AggregateAdapterType));
    QvAdapter* ib1 = static_cast<QvAggregateAdapter*>(agg)->managedAdapters().find("ib1");
    ASSERT_NE(ib1, nullptr);
    EXPECT_TRUE(ib1->isKindOf(QV_SwitchAdapterType));
    EXPECT_TRUE(ib1->allSwitchTablesRequired());
    EXPECT_FALSE(m->adapterList().find("eth0")->isKindOf(QV_SwitchAdapterType));
    EXPECT_FALSE(m->adapterList().find("eth0")->allSwitchTablesRequired());
    // "sw.." is a plain file name; "bad" has a kind of no meaning.
    EXPECT_TRUE(m->adapterList().find("sw..")->isKindOf(QV_SwitchAdapterType));
    bool told = false;
    for (const auto& d : QvConfigReader::diagnostics())
        if (d.text.find("unknown adapter_kind router") >= 0) told = true;
    EXPECT_TRUE(told);
    // These are the names that can't serve as a plain file name: empty, the two directory entries
    // and one with a slash. Dots are refused as a whole name, not as part of one, which is why
    // sw.. passes.
    for (const char* n : {"", ".", "..", "a/b"}) EXPECT_FALSE(plainAdapterName(string(n))) << n;
    EXPECT_TRUE(plainAdapterName(string("sw..")));
}

TEST(AdapterWire, SwitchAdaptersAndTheirAggregateTravelWithWindows) {
    QvMachine sent("wire7.example");
    auto* agg = new QvAggregateAdapter("agg0");
    auto* ib0 = new QvSwitchAdapter("ib0");
    VnsdDescription d;
    d.network_id = 7;
    d.logical_id = 3;
    d.ktb_type = 32;
    d.windows = {0, 1, 2, 3};
    ib0->apply(d);
    // Taking a window before encoding makes the two counts differ on the far side: four windows
    // exist and 4 - 1 = 3 are available. Without it, a decoder that marked every window free would
    // pass.
    ASSERT_EQ(ib0->windowIds().take(), 0);
    agg->managedAdapters().add(ib0);
    sent.addAdapter(agg);
    QvMachine held("wire7.example");
    sdotest::MemoryWire w(0);
    ASSERT_TRUE(sent.adapterList().route(*w.out));
    ASSERT_TRUE(held.adapterList().route(w.reader()));
    QvAdapter* got = held.adapterList().find("agg0");
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(got->isKindOf(QV_AggregateAdapterType));
    // The network id was given to ib0 alone, so the aggregate's answer comes from the switch
    // adapter it manages.
    EXPECT_EQ(static_cast<QvAggregateAdapter*>(got)->networkId(), 7);
    QvAdapter* ib = static_cast<QvAggregateAdapter*>(got)->managedAdapters().find("ib0");
    ASSERT_NE(ib, nullptr);
    ASSERT_TRUE(ib->isKindOf(QV_SwitchAdapterType));
    auto* sw = static_cast<QvSwitchAdapter*>(ib);
    EXPECT_EQ(sw->windowCount(), 4);
    EXPECT_EQ(sw->logicalId(), 3);
    EXPECT_EQ(sw->ktbAdapterType(), 32);
    EXPECT_EQ(sw->windowIds().availableCount(), 3) << "the taken window is not free";

    // An aggregate that manages itself is refused.
    QvMachine bad("wire8.example");
    auto* loop = new QvAggregateAdapter("agg9");
    // The managed adapter is a different object and even a different type; what makes this a loop
    // is the equal name.
    loop->managedAdapters().add(new QvSwitchAdapter("agg9"));
    bad.addAdapter(loop);
    QvMachine refused("wire8.example");
    sdotest::MemoryWire w2(0);
    // Encoding such an aggregate succeeds. The refusal belongs to the receiver, whose route()
    // returns false and logs the reason even when D_ALWAYS is the whole mask.
    ASSERT_TRUE(bad.adapterList().route(*w2.out));
    LogCapture log(D_ALWAYS);
    EXPECT_FALSE(refused.adapterList().route(w2.reader()));
    EXPECT_NE(log.take().find("aggregate adapter agg9 refused: it manages agg9."), std::string::npos);
}

}  // namespace
