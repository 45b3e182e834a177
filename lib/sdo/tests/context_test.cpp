// Context: defaults, reference counting, the attribute table (fetch, insert,
// encode, decode and their filters), the type registry, round trips.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attributedset_standins.h"
#include "element_streams.h"
#include "sample_objects.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "thread/Thread.h"

using namespace sdotest;

namespace {

// Gives the element up through Element::discard instead of delete, so one holder type serves both
// fetched value elements and reference-counted data objects.
struct Deleter {
    void operator()(Element* e) const { Element::discard(e); }
};
using Owned = std::unique_ptr<Element, Deleter>;

// The test thread is the process's first thread, so its peer-version and
// transaction slots can be set; each test leaves them unset.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { self = Thread::init_origin_thread(); }
    void TearDown() override {
        // An ASSERT that fails in the middle of a test returns at once and skips that test's own
        // resets, so the slots and the static hooks are cleared here, where they are reached
        // either way.
        self->peerVersion = -1;
        self->transaction = nullptr;
        Context::setTransactionHooks(nullptr, nullptr);
    }
    Thread* self = nullptr;
    // As a member it is built before SetUp and destroyed after TearDown, once for each test.
    SampleTypes types;
};

// Sets numbers that later checks look for after a decode: a field that was filtered out is
// recognised by not showing its value from here. Changing one means changing expectFilled and the
// filter test with it.
void fill(Sample& s) {
    s.number = 41;
    // 1099511627776 does not fit in 32 bits, so a fetch or a route that narrowed it would be
    // noticed.
    s.big = int64_t{1} << 40;
    s.ratio = 0.75;
    s.name = "a name longer than twenty-three characters";
    s.ids.insert(3);
    s.ids.insert(-4);
    s.names.insert("x");
    // An empty string counts as an entry, so names holds two here; the round trip adds 5000 and
    // expects 5002.
    s.names.insert("");
    s.leaf.reset(new Leaf());
    s.leaf->weight = 9;
    s.leaf->child.reset(new Leaf());
    s.leaf->child->label = "grandchild";
    s.inner.weight = 12;
    s.inner.label = "inner";
    s.spoolOnly = 5;
    s.newer = 6;
    s.flagged = 1;
    s.shade = Shade::Dark;
    // The top bit is set, so the value would come back negative if it were handled as a signed
    // 32-bit number.
    s.words.insert(0x80000001u);
    s.older = 8;
}

// What fill() set and a current peer on the spool route receives.
void expectFilled(const Sample& s) {
    EXPECT_EQ(s.number, 41);
    EXPECT_EQ(s.big, int64_t{1} << 40);
    EXPECT_EQ(s.ratio, 0.75);
    EXPECT_STREQ(s.name.c_str(), "a name longer than twenty-three characters");
    // A failed ASSERT leaves only this helper, and the calling test carries on after it.
    ASSERT_EQ(s.ids.size(), 2);
    EXPECT_EQ(s.ids[1], -4);
    // A lower bound, because the round trip test appends more names behind the two from fill().
    ASSERT_GE(s.names.size(), 2);
    EXPECT_STREQ(s.names[0].c_str(), "x");
    ASSERT_TRUE(s.leaf);
    EXPECT_EQ(s.leaf->weight, 9);
    // One reference: the receiving Sample is the sole holder of the nested object that decoding
    // made.
    EXPECT_EQ(s.leaf->display_ref(), 1);
    ASSERT_TRUE(s.leaf->child);
    EXPECT_STREQ(s.leaf->child->label.c_str(), "grandchild");
    EXPECT_EQ(s.inner.weight, 12);
    EXPECT_STREQ(s.inner.label.c_str(), "inner");
    EXPECT_EQ(s.spoolOnly, 5);
    EXPECT_EQ(s.newer, 6);
    EXPECT_EQ(s.flagged, 1);
    EXPECT_EQ(s.shade, Shade::Dark);
    ASSERT_EQ(s.words.size(), 1);
    EXPECT_EQ(s.words[0], 0x80000001u);
    EXPECT_EQ(s.older, 0);  // only for peers below 200
}

TEST_F(ContextTest, Defaults) {
    // Must be on the heap, because the last rel_ref below destroys it. The count starts at 0, so
    // creating an object does not by itself hold a reference to it.
    Context* c = new Context();
    EXPECT_EQ(c->type(), QV_ContextType);
    EXPECT_EQ(c->sub_type(), QV_ContextType);
    EXPECT_STREQ(c->type_name(), "Context");
    EXPECT_EQ(c->display_ref(), 0);
    EXPECT_EQ(c->verify_content(), 1);
    EXPECT_EQ(c->fetch_reference(nullptr), nullptr);
    IntegerElement key(1);
    EXPECT_EQ(Context::locate(key), nullptr);
    EXPECT_EQ(Context::allocate(key), nullptr);
    // The base class copy hands back the same object, not a duplicate, so there is nothing extra
    // to release.
    EXPECT_EQ(c->copy(), c);

    MemoryWire w;
    // A plain Context has nothing to send: the call succeeds and the record body stays empty.
    EXPECT_EQ(c->routeFastPath(*w.out), 1);
    w.out->endofrecord(TRUE);
    EXPECT_EQ(w.body(), "");

    c->deallocate();  // a data object outlives deallocate
    EXPECT_EQ(c->get_ref("test"), 1);
    EXPECT_EQ(c->get_ref("test"), 2);
    EXPECT_EQ(c->rel_ref("test"), 1);
    EXPECT_EQ(c->rel_ref("test"), 0);  // destroyed here
}

TEST_F(ContextTest, ReleasingBelowZeroAborts) {
    // A new object stands at 0, so one release would take it to -1. The block runs in a child
    // process, which is the one that dies.
    EXPECT_DEATH(
        {
            Context c;
            c.rel_ref("test");
        },
        "");
}

TEST_F(ContextTest, RegistryMakesTheInstalledClassForEachType) {
    // Adds nothing to Leaf, so it reports Leaf's type and is accepted as the class for that type;
    // only the dynamic_cast below tells the two apart.
    struct DaemonLeaf : Leaf {};
    // install returns the creator it replaced. It is kept because the registry is static, and the
    // real one has to go back once the wrong creator has been tried.
    TypeRegistry::Creator before = TypeRegistry::install<DaemonLeaf>(QV_NodeType);
    Context* c = Context::allocate_context(QV_NodeType);
    EXPECT_NE(dynamic_cast<DaemonLeaf*>(c), nullptr);
    Element::discard(c);

    // A creator that makes the wrong type gives nothing.
    TypeRegistry::install<Sample>(QV_NodeType);
    EXPECT_EQ(Context::allocate_context(QV_NodeType), nullptr);
    TypeRegistry::install(QV_NodeType, before);

    Owned plain(Context::allocate_context(QV_ContextType));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->sub_type(), QV_ContextType);
    EXPECT_EQ(Context::allocate_context(QV_CredentialType), nullptr);  // none installed
    // Type numbers on both sides of the valid range, -1 and QV_MaxType, give null from the
    // registry instead of reaching outside it.
    EXPECT_EQ(TypeRegistry::install(static_cast<QV_Type>(-1), nullptr), nullptr);
    EXPECT_EQ(TypeRegistry::creator(QV_MaxType), nullptr);
}

TEST_F(ContextTest, FetchGivesTheValueAsANewElement) {
    Sample s;
    fill(s);
    // type is the kind of element that fetch must make and text is what it prints. An array prints
    // as an empty string, so for S_IDS it is the type that tells.
    struct Case {
        QV_Specification spec;
        QV_Type type;
        const char* text;
    };
    const Case cases[] = {
        {S_NUMBER, QV_IntegerType, "41"},
        {S_BIG, QV_Int64Type, "1099511627776"},
        {S_NAME, QV_StringType, "a name longer than twenty-three characters"},
        {S_IDS, QV_ArrayType, ""},
        {S_STATE, QV_IntegerType, "2"},
        {S_FLAGGED, QV_IntegerType, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Element* e = s.fetch(c.spec);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type(), c.type);
        String t;
        EXPECT_STREQ(e->to_string(t).c_str(), c.text);
        // A fetched value is a new element that belongs to the caller, unlike the data objects
        // below, which stay with the Sample and must not be released here.
        e->deallocate();
    }
    // Data object attributes give the object itself.
    EXPECT_EQ(s.fetch(S_LEAF), s.leaf.get());
    EXPECT_EQ(s.fetch(S_INNER), &s.inner);
    // Looking an attribute up by name ends at the same object as looking it up by number.
    EXPECT_EQ(s.fetch("inner"), &s.inner);
    // A number fetched by name is again a new element, hence the owning holder.
    Owned byName(s.fetch("number"));
    int n = 0;
    ASSERT_TRUE(byName && byName->to_int(n));
    EXPECT_EQ(n, 41);
    EXPECT_EQ(s.fetch("no such name"), nullptr);

    // With the nested object gone the attribute is still known, but its value is null.
    s.leaf.reset(nullptr);
    EXPECT_EQ(s.fetch(S_LEAF), nullptr);  // nothing to give
}

TEST_F(ContextTest, InsertTakesMatchingElementsOnly) {
    // result is what insert returns, and check looks at the member afterwards. A refused element
    // gives 0 and leaves the value from fill(), such as 41. The last row differs: a number the
    // class does not declare gives 1 and changes nothing.
    struct Case {
        const char* name;
        QV_Specification spec;
        std::function<Element*()> make;
        int result;
        std::function<bool(const Sample&)> check;
    };
    // Integers are judged by their value and not by their width: 8 in an int64 fits an int and is
    // taken, while 1 << 33 does not and is refused. Strings are not parsed, so "7" is refused for
    // a number, and a vector of strings is refused for the integer ids.
    const std::vector<Case> cases = {
        {"int", S_NUMBER, [] { return Element::allocate_int(7); }, 1, [](const Sample& s) { return s.number == 7; }},
        {"int from a small int64", S_NUMBER, [] { return Element::allocate_int64(8); }, 1,
         [](const Sample& s) { return s.number == 8; }},
        {"int from a wide int64", S_NUMBER, [] { return Element::allocate_int64(int64_t{1} << 33); }, 0,
         [](const Sample& s) { return s.number == 41; }},
        {"int from a string", S_NUMBER, [] { return Element::allocate_string("7"); }, 0,
         [](const Sample& s) { return s.number == 41; }},
        {"string from an int", S_NAME, [] { return Element::allocate_int(7); }, 0,
         [](const Sample& s) { return s.name.length() > 0; }},
        {"int64 from an int", S_BIG, [] { return Element::allocate_int(-3); }, 1,
         [](const Sample& s) { return s.big == -3; }},
        {"float from an int", S_RATIO, [] { return Element::allocate_int(2); }, 1,
         [](const Sample& s) { return s.ratio == 2.0; }},
        {"vector from strings", S_IDS,
         [] {
             Vector<String> v(0, 5);
             v.insert("1");
             return ArrayElement::from(v);
         },
         0, [](const Sample& s) { return s.ids.size() == 2; }},
        {"nested object of another class", S_LEAF, [] { return new Sample(); }, 0,
         [](const Sample& s) { return s.leaf && s.leaf->weight == 9; }},
        {"foreign object for an embedded one", S_INNER, [] { return new Leaf(); }, 0,
         [](const Sample& s) { return s.inner.weight == 12; }},
        {"null element", S_NUMBER, [] { return nullptr; }, 0, [](const Sample& s) { return s.number == 41; }},
        {"unknown number", QV_VarContextListItems, [] { return Element::allocate_int(1); }, 1,
         [](const Sample& s) { return s.number == 41; }},
    };
    testing::internal::CaptureStderr();  // the unknown number is reported
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, so that one accepted value cannot affect the next check.
        Sample s;
        fill(s);
        Element* e = c.make();
        // The test's own reference keeps a data object alive through insert, whatever insert does
        // with it, and the rel_ref below ends it. For a plain or null element the cast gives null,
        // and no count is touched.
        Context* obj = dynamic_cast<Context*>(e);
        if (obj != nullptr)
            obj->get_ref("test");
        EXPECT_EQ(s.insert(c.spec, e), c.result);
        EXPECT_TRUE(c.check(s));
        if (obj != nullptr)
            obj->rel_ref("test");
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(ContextTest, UnknownNumbersAreReported) {
    Sample s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.fetch(QV_VarContextListOwner), nullptr);
    EXPECT_EQ(s.insert(QV_VarContextListLocate, Element::allocate_int(0)), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // Matching a part of the text leaves room for whatever is printed around the message. The
    // number in brackets is the numeric value of the constant.
    EXPECT_NE(err.find("2539-591 QV_VarContextListOwner (5003) not recognized by fetch()"), std::string::npos) << err;
    EXPECT_NE(err.find("2539-592 QV_VarContextListLocate (5004) not recognized by insert()"), std::string::npos)
        << err;
}

// Encodes on one stream end and decodes on the other; writing runs on its own
// thread so a socket's buffer never has to hold the whole record.
struct Wire {
    const char* name;
    // Has to set both streams. The datum is the buffer shared by the memory pair, and the socket
    // pair ignores it.
    std::function<void(std::unique_ptr<QvStream>&, std::unique_ptr<QvStream>&, datum*)> open;
};

std::vector<Wire> wires() {
    return {
        {"memory",
         [](std::unique_ptr<QvStream>& out, std::unique_ptr<QvStream>& in, datum* d) {
             // Both ends work on the same datum, so the reader may start only when the writer has
             // finished.
             out.reset(new QvStream(d, XDR_ENCODE));
             in.reset(new QvStream(d, XDR_DECODE));
         }},
        {"socketpair",
         [](std::unique_ptr<QvStream>& out, std::unique_ptr<QvStream>& in, datum*) {
             int sv[2];
             // A failure here leaves just the lambda with both pointers still empty, which is why
             // the caller checks them before going on.
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
             out.reset(new QvStream(new FileDesc(sv[0]), 30, NetRecordStream::SocketBlockSize,
                                    NetRecordStream::SocketBlockSize));
             in.reset(new QvStream(new FileDesc(sv[1]), 30, NetRecordStream::SocketBlockSize,
                                   NetRecordStream::SocketBlockSize));
             // The memory streams take their direction in the constructor; these two are given
             // theirs here.
             out->encode();
             in->decode();
         }},
    };
}

TEST_F(ContextTest, RoundTripOverMemoryAndSocket) {
    for (const Wire& wire : wires()) {
        SCOPED_TRACE(wire.name);
        datum d;
        std::unique_ptr<QvStream> out, in;
        wire.open(out, in, &d);
        ASSERT_TRUE(out && in);
        // Both ends need the spool route: the sender to write the spool-only field, the receiver
        // to accept it.
        out->routeFlag(SPOOL_ROUTE);
        in->routeFlag(SPOOL_ROUTE);

        Sample sent;
        fill(sent);
        for (int i = 0; i < 5000; ++i)  // several buffers' worth
            sent.names.insert(String("name ") + i);
        // Written by the writer thread and read after the join, so it needs no lock.
        int ok = 0;
        std::thread writer([&] {
            Element* e = &sent;
            ok = out->route(static_cast<Element* const&>(e)) && out->endofrecord(TRUE);
        });
        // Over memory the whole record must exist before reading starts. Over the socket the
        // writer has to keep running during the read, because it may block on a full buffer until
        // the other end takes data out.
        if (wire.name == std::string("memory"))
            writer.join();
        Element* got = nullptr;
        int read = Element::route_decode(*in, got);
        // False for memory, where the thread was joined above; a second join would throw.
        if (writer.joinable())
            writer.join();
        ASSERT_TRUE(ok);
        ASSERT_TRUE(read);
        // Taken over before the next ASSERT, so the object is released even when that one fails.
        Owned held(got);
        auto* s = dynamic_cast<Sample*>(got);
        ASSERT_NE(s, nullptr);
        expectFilled(*s);
        ASSERT_EQ(s->names.size(), 5002);
        EXPECT_STREQ(s->names[5001].c_str(), "name 4999");
        // Capacity equal to size means the receiver made room for exactly the number of entries
        // sent, with no slack from growing step by step.
        EXPECT_EQ(s->names.capacity(), 5002);
        // Nested data objects were routed under their read lock.
        EXPECT_EQ(sent.leaf->readLocks, 1);
        EXPECT_EQ(sent.leaf->unLocks, 1);
        EXPECT_EQ(sent.inner.readLocks, 1);
        // The streams go before the buffer, since the memory pair still refers to it.
        out.reset();
        in.reset();
        std::free(d.dptr);
    }
}

// Routing that succeeds prints nothing on an error-only log.
TEST_F(ContextTest, ASuccessfulRouteIsSilent) {
    SampleStep sent;
    sent.number = 3;
    CaptureScope log(D_ALWAYS);
    MemoryWire w;
    ASSERT_TRUE(sent.route(*w.out));
    EXPECT_EQ(log.text(), "");
}

TEST_F(ContextTest, DerivedClassesCarryTheirBaseAttributesFirst) {
    SampleStep sent;
    sent.number = 3;
    sent.stepNo = 4;
    MemoryWire w;
    ASSERT_TRUE(sent.route(*w.out));
    w.out->endofrecord(TRUE);
    std::string body = w.body();
    // The first twelve bytes are three 4-byte integers: the type of the object, then the number
    // and the element type of its first attribute, which comes from the base class.
    EXPECT_EQ(body.substr(0, 12), ints({QV_StepType, S_NUMBER, QV_IntegerType}));
    // The last four integers are the derived attribute's number, its type, its value 4 and the 0
    // that closes the object, so nothing follows stepNo.
    EXPECT_EQ(body.substr(body.size() - 16), ints({T_STEPNO, QV_IntegerType, 4, 0}));

    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(w.reader(), got));
    Owned held(got);
    auto* step = dynamic_cast<SampleStep*>(got);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->number, 3);
    EXPECT_EQ(step->stepNo, 4);
}

// Which of the filtered attributes arrive, by peer version, route word,
// condition and transaction.
TEST_F(ContextTest, FiltersChooseTheEntries) {
    // Static, so that the hook below can read it without a capture; a lambda that captures does
    // not convert to a plain function pointer.
    static int refusedSpec = 0;
    // version is the peer version, -1 when none is set, and flagged is the member the condition
    // looks at. The six flags after transactionHooks say which attributes must arrive.
    struct Case {
        const char* name;
        int version;
        RouteFlag_t route;
        int flagged;
        bool transactionHooks;
        bool spool, newer, older, flag, leaf, ids;
    };
    // The version rows sit on the edges: newer is dropped at 229 and sent at 230, older is sent at
    // 199 and dropped for later peers. A peer without a version is treated as current.
    const Case cases[] = {
        {"current peer on the spool", -1, SPOOL_ROUTE, 1, false, true, true, false, true, true, true},
        {"current peer elsewhere", -1, 0x24000003, 1, false, false, true, false, true, true, true},
        {"peer at 229", 229, SPOOL_ROUTE, 1, false, true, false, false, true, true, true},
        {"peer at 230", 230, SPOOL_ROUTE, 1, false, true, true, false, true, true, true},
        {"peer at 199", 199, SPOOL_ROUTE, 1, false, true, false, true, true, true, true},
        {"condition off", -1, SPOOL_ROUTE, 0, false, true, true, false, false, true, true},
        {"transaction refuses nodes and ids", -1, SPOOL_ROUTE, 1, true, true, true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sample sent;
        fill(sent);
        sent.flagged = c.flagged;
        self->peerVersion = c.version;
        if (c.transactionHooks) {
            refusedSpec = S_IDS;
            // The hooks never look at the transaction they are handed, so any address will do.
            self->transaction = reinterpret_cast<TransAction*>(&refusedSpec);
            // A hook returns 0 to refuse. The first judges the object and turns down each node, so
            // the embedded inner stays behind together with leaf; the second judges the attribute
            // number and turns down the ids.
            Context::setTransactionHooks(
                [](TransAction*, Element* e) { return e->sub_type() == QV_NodeType ? 0 : 1; },
                [](TransAction*, QV_Specification sp) { return sp == refusedSpec ? 0 : 1; });
        }
        MemoryWire w;
        w.out->routeFlag(c.route);
        ASSERT_TRUE(sent.route(*w.out));
        // Read back without filters to see what was written.
        self->peerVersion = c.version < 200 ? c.version : -1;
        self->transaction = nullptr;
        QvStream& in = w.reader();
        // The spool route is used for reading even when the sender had another one, so a missing
        // spoolOnly is the sender's doing.
        in.routeFlag(SPOOL_ROUTE);
        Sample got;
        // A pointer that is already set makes the decoder fill this object instead of creating
        // one.
        Element* into = &got;
        ASSERT_TRUE(Element::route_decode(in, into));
        EXPECT_EQ(got.spoolOnly == 5, c.spool);
        EXPECT_EQ(got.newer == 6, c.newer);
        EXPECT_EQ(got.older == 8, c.older);
        EXPECT_EQ(got.flagged == 1, c.flag);
        EXPECT_EQ(static_cast<bool>(got.leaf), c.leaf);
        EXPECT_EQ(got.inner.weight == 12, c.leaf);
        EXPECT_EQ(got.ids.size() == 2, c.ids);
        EXPECT_EQ(got.number, 41);
        // The next row must start without this row's version and hooks, or its filters would mix
        // with these.
        self->peerVersion = -1;
        Context::setTransactionHooks(nullptr, nullptr);
    }
}

TEST_F(ContextTest, DecodingThrowsAwayEntriesTheRouteDoesNotTake) {
    Sample sent;
    fill(sent);
    MemoryWire w;
    // The sender is on the spool route, so the value 5 really is in the record and it is left to
    // the receiver to drop it.
    w.out->routeFlag(SPOOL_ROUTE);
    ASSERT_TRUE(sent.route(*w.out));
    QvStream& in = w.reader();
    in.routeFlag(0x42000003);  // not the spool: a peer may not set spool-only fields
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(in, got));
    Owned held(got);
    auto* s = static_cast<Sample*>(got);
    EXPECT_EQ(s->spoolOnly, 0);
    // The other attributes still arrive, so dropping an entry neither fails the record nor loses
    // its place in it.
    EXPECT_EQ(s->number, 41);
    EXPECT_EQ(s->shade, Shade::Dark);
}

TEST_F(ContextTest, DecodingReplacesNestedObjectsAndFillsEmbeddedOnesInPlace) {
    Sample target;
    fill(target);
    Leaf* oldLeaf = target.leaf.get();
    // The second reference lets the old object outlive its replacement, so that its count can be
    // read afterwards: 2 before the decode, 1 after it.
    oldLeaf->get_ref("test");

    Sample sent;
    sent.leaf.reset(new Leaf());
    sent.leaf->weight = 77;
    sent.inner.label = "replaced";
    MemoryWire w;
    ASSERT_TRUE(sent.route(*w.out));
    Element* into = &target;
    ASSERT_TRUE(Element::route_decode(w.reader(), into));

    // The old object is still alive at this point, so its address cannot have been reused and a
    // different pointer proves that a new object was made.
    EXPECT_NE(target.leaf.get(), oldLeaf);
    EXPECT_EQ(target.leaf->weight, 77);
    EXPECT_EQ(target.leaf->display_ref(), 1);
    EXPECT_EQ(oldLeaf->display_ref(), 1);  // the target let its reference go
    EXPECT_STREQ(target.inner.label.c_str(), "replaced");
    // fill() had put 12 here; the sender's 0 is carried too and overwrites it, although the
    // embedded object itself stays in place.
    EXPECT_EQ(target.inner.weight, 0);
    oldLeaf->rel_ref("test");
}

TEST_F(ContextTest, EntriesFromNewerPeersAreSkipped) {
    // An unknown number carrying a whole object, then a known one.
    std::string bytes = ints({QV_JobType, QV_VarJobORIGIN + 900, QV_NodeType, L_WEIGHT, QV_IntegerType, 1, 0,
                              S_NUMBER, QV_IntegerType, 7, 0});
    // The unknown entry holds a node with one attribute and its own closing 0. Skipping has to
    // read that node to its end: if its 0 were taken for the end of the record, the number 7
    // behind it would be lost.
    RawRecord r(bytes);
    Element* got = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Element::route_decode(r.stream(), got));
    testing::internal::GetCapturedStderr();
    Owned held(got);
    EXPECT_EQ(static_cast<Sample*>(got)->number, 7);
}

TEST_F(ContextTest, ATableThatRepeatsANumberAborts) {
    // Repeats a number within one class's own attributes.
    struct Twice : Context {
        int a = 0, b = 0;
        static const AttributeTable& table() {
            static const AttributeTable t =
                AttributeTable::of<Twice, Context>(attr<&Twice::a>(S_NUMBER, "a"), attr<&Twice::b>(S_NUMBER, "b"));
            return t;
        }
    };
    // Repeats a number that the base class already uses, so the check has to cover inherited
    // attributes as well.
    struct Again : Sample {
        int c = 0;
        static const AttributeTable& table() {
            static const AttributeTable t = AttributeTable::of<Again, Sample>(attr<&Again::c>(S_NAME, "c"));
            return t;
        }
    };
    // The table is a function-local static, so it is built, and aborts, in the child process when
    // table() is called there; the test process never builds it.
    EXPECT_DEATH(Twice::table(), "declared twice");
    EXPECT_DEATH(Again::table(), "declared twice");
}

}  // namespace
