// Route words, the wire header, end of transmission and the one-integer
// acknowledgement, on memory streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fwork/CommandTable.h"
#include "fwork/EOTCmd.h"
#include "fwork/InboundTransAction.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/SpecificationSet.h"
#include "fwork/TransactionHeader.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

#include <cstring>
#include <thread>

namespace {

// Runs transactions against streams over memory buffers and compares the exact bytes written, or
// decodes bytes prepared by the test. Small subclasses stand at the two ends of an acknowledgement
// and keep the results for the checks. Tests that execute a command also follow the thread token,
// which some commands hand back and others still hold on return. The last tests cover the
// attribute set and the command table, which need no wire data.
std::vector<unsigned char> bytes(const datum& d) {
    return std::vector<unsigned char>(reinterpret_cast<unsigned char*>(d.dptr),
                                      reinterpret_cast<unsigned char*>(d.dptr) + d.dsize);
}

// A memory buffer holding the given bytes, freed with the object.
struct Buffer {
    datum d;
    // malloc(0) may return null, so an empty buffer still gets one byte. The size stays 0 and
    // nothing is copied.
    explicit Buffer(std::vector<unsigned char> b = {}) {
        d.dsize = static_cast<int>(b.size());
        d.dptr = static_cast<char*>(std::malloc(b.size() ? b.size() : 1));
        if (!b.empty()) std::memcpy(d.dptr, b.data(), b.size());
    }
    ~Buffer() { std::free(d.dptr); }
};

class Probe : public OutboundTransAction {
public:
    Probe(int command, unsigned origin, unsigned destination) : OutboundTransAction(command, SockStream) {
        // The parameters hide the setters of the same names, so this-> is required.
        this->origin(origin);
        this->destination(destination);
    }
    void do_command() override {}
};

// The word holds the origin in the top four bits, the destination in the next four and the command
// in the low 24. Origin 4, destination 2 and command 63 give 0x4200003F. Fields are masked, so an
// oversized one cannot spill into its neighbour: destination 0x1F becomes F and command 0x1000005
// becomes 5.
TEST(RouteFlag, PacksOriginDestinationAndCommand) {
    struct Case {
        unsigned origin, destination;
        int command;
        RouteFlag_t expected;
    } cases[] = {
        {QV_XactStartd, QV_XactSchedd, 63, 0x4200003Fu},
        {QV_XactSchedd, QV_XactStartd, 3, 0x24000003u},
        {QV_XactSchedd, QV_XactHistory, 0, 0x27000000u},
        {QV_XactSchedd, QV_XactResd, 22, 0x2C000016u},
        {QV_XactCommand, QV_XactSchedd, 31, 0x1200001Fu},
        // Kinds 8 and above set the top bit: the word must stay unsigned.
        {QV_XactResd, QV_XactCommand, 232, 0xC10000E8u},
        {QV_XactConfigurator, QV_XactMaster, 79, 0xD900004Fu},
        // A destination above 15 and a command above 0xFFFFFF lose their high bits.
        {QV_XactSchedd, 0x1F, 5, 0x2F000005u},
        {QV_XactSchedd, QV_XactStartd, 0x1000005, 0x24000005u},
    };
    // The member and the static function must agree on the same word.
    for (const Case& c : cases) {
        Probe t(c.command, c.origin, c.destination);
        EXPECT_EQ(t.routeFlag(), c.expected) << c.origin << "/" << c.destination << "/" << c.command;
        EXPECT_EQ(OutboundTransAction::makeRouteFlag(c.origin, c.destination, c.command), c.expected);
    }
}

// The header is four words in the order command, route, version, security. That makes 16 bytes, so
// the record mark is 0x80000010.
TEST(TransactionHeader, WireFormAndRoundTrip) {
    Buffer out;
    {
        QvStream s(&out.d, XDR_ENCODE);
        TransactionHeader h;
        h.command = 22;
        h.route = 0xC10000E8u;
        h.version = 238;
        h.security = SEC_NOT_SET;
        ASSERT_TRUE(h.route_header(s));
        ASSERT_TRUE(s.endofrecord(TRUE));
    }
    std::vector<unsigned char> expected = {0x80, 0, 0, 16, 0, 0, 0, 22, 0xC1, 0, 0, 0xE8, 0, 0, 0, 238, 0, 0, 0, 0};
    EXPECT_EQ(bytes(out.d), expected);

    QvStream in(&out.d, XDR_DECODE);
    TransactionHeader h;
    ASSERT_TRUE(h.route_header(in));
    EXPECT_EQ(h.command, 22);
    EXPECT_EQ(h.route, 0xC10000E8u);
    EXPECT_EQ(h.version, 238);
    EXPECT_EQ(h.security, SEC_NOT_SET);
    EXPECT_FALSE(h.route_header(in)) << "nothing follows the one record";
}

TEST(EOTCmd, OnlyEndsTheRecordAndLeavesTheToken) {
    Buffer out;
    QvStream s(&out.d, XDR_ENCODE);
    EOTCmd eot(SockStream);
    EXPECT_EQ(eot.getCommand(), 0);
    // The command gives up the token before it returns, so the test has to hold it first.
    Thread::gainControl();
    EXPECT_EQ(eot.executeCommand(&s), 1);
    // The token went with set_thread_control: another thread can take it.
    bool taken = false;
    // If the token were still held, this thread would wait in gainControl and the join would not
    // return. taken is read after the join, so the two threads do not race on it.
    std::thread other([&] {
        Thread::gainControl();
        taken = true;
        Thread::loseControl();
    });
    other.join();
    EXPECT_TRUE(taken);
    // A mark with the last-fragment bit and length 0: the record is ended with no data in it.
    EXPECT_EQ(bytes(out.d), (std::vector<unsigned char>{0x80, 0, 0, 0}));
}

// Sends the given integer when run and keeps what send_ack returned; -1 means that do_command has
// not run.
class Acker : public InboundTransAction {
public:
    Acker(QvStream& s, int ack) : InboundTransAction(s, nullptr), ack_(ack) {}
    void do_command() override { result = send_ack(ack_); }
    int ack_;
    int result = -1;
};

// Keeps the integer received. A failed read sets status_ to 0, which is what makes executeCommand
// return 0; the value -99 stands until an integer is read.
class AckReader : public OutboundTransAction {
public:
    AckReader() : OutboundTransAction(22, SockStream) {}
    void do_command() override {
        result = receive_ack(ack);
        if (!result) status_ = 0;
    }
    int ack = -99;
    int result = -1;
};

TEST(Acknowledgement, SendAndReceiveOneInteger) {
    // The values 0 and -1 show that the integer is plain data and is not taken for the success or
    // failure of the exchange.
    for (int value : {1, 0, -1, 2147483647}) {
        Buffer sent;
        {
            QvStream s(&sent.d, XDR_ENCODE);
            Acker a(s, value);
            a.reExecute();
            // The test never took the token itself, yet gives it back: these commands return
            // holding it.
            Thread::loseControl();
            EXPECT_EQ(a.result, 1);
        }
        std::vector<unsigned char> expected = {0x80, 0, 0, 4};
        // The cast makes the shifts work on the bit pattern: -1 gives four bytes of 0xFF and
        // 2147483647 gives 7F FF FF FF.
        for (int shift = 24; shift >= 0; shift -= 8) expected.push_back((static_cast<unsigned>(value) >> shift) & 0xFF);
        EXPECT_EQ(bytes(sent.d), expected);

        // The receiver skips what follows the integer in its record.
        Buffer wire;
        {
            QvStream s(&wire.d, XDR_ENCODE);
            // extra shares the acknowledgement's record and next has a record of its own. If the
            // receiver did not skip the rest of the first record, the read at the end would give
            // 99 and not 5.
            int ack = value, extra = 99, next = 5;
            ASSERT_TRUE(s.route(ack) && s.route(extra) && s.endofrecord(TRUE));
            ASSERT_TRUE(s.route(next) && s.endofrecord(TRUE));
        }
        QvStream in(&wire.d, XDR_DECODE);
        AckReader r;
        EXPECT_EQ(r.executeCommand(&in), 1);
        Thread::loseControl();
        EXPECT_EQ(r.ack, value);
        int v = 0;
        in.decode();
        ASSERT_TRUE(in.route(v));
        EXPECT_EQ(v, 5) << "the next record follows the acknowledgement's";
    }
}

TEST(Acknowledgement, UndecodableValueFailsWithoutSkipping) {
    // A record of two bytes cannot hold an integer.
    Buffer wire({0x80, 0, 0, 2, 0, 1});
    QvStream in(&wire.d, XDR_DECODE);
    LogCapture log(0x40);
    AckReader r;
    EXPECT_EQ(r.executeCommand(&in), 0);
    Thread::loseControl();
    EXPECT_EQ(r.result, 0);
    // The skip leaves a trace with this name, so its absence from the captured log shows that the
    // receiver stopped at the failed read.
    EXPECT_EQ(log.take().find("bool_t NetStream::skiprecord()"), std::string::npos);
}

TEST(TransactionDefaults, VersionsFiltersAndRetries) {
    Buffer b;
    QvStream s(&b.d, XDR_ENCODE);
    // The inbound command has no route word of its own here; it reports the one set on the stream.
    s.routeFlag(0x4200003Fu);
    Acker in(s, 0);
    EXPECT_EQ(in.remoteVersion(), 238) << "no peer machine";
    EXPECT_EQ(in.routeFlag(), 0x4200003Fu) << "the stream's word";
    EXPECT_EQ(in.commandFilter(), 0);
    EXPECT_EQ(in.enableRoute(nullptr), 1);
    EXPECT_EQ(in.specificationVector(), nullptr);
    EXPECT_EQ(in.allowsSpecification(12345), 1) << "no list: every attribute";
    // validateFailure turns the failed status back to 1, so by default a failed validation does
    // not fail the transaction.
    in.setStatus(0);
    EXPECT_EQ(in.validateFailure(), 1);
    EXPECT_EQ(in.getStatus(), 1);
    EXPECT_EQ(in.getParm(), nullptr);

    AckReader out;
    EXPECT_EQ(out.remoteVersion(), 238);
    // The answer is RETRY for 1 and for 100 alike: the default sets no limit within this range.
    EXPECT_EQ(out.reInit(1), OutboundTransAction::RETRY);
    EXPECT_EQ(out.reInit(100), OutboundTransAction::RETRY);
    EXPECT_EQ(out.socketType(), SockStream);
}

// An attribute list as a set: members across word boundaries, the numbers
// just outside its range, and a list that names nothing.
TEST(SpecificationSet, HoldsExactlyTheListedNumbers) {
    // 63, 64 and 65 lie on both sides of a multiple of 64. The numbers 0 and 200002 are just
    // outside the range 1 to 200001 and must be answered with false, as must -138001, whose
    // positive twin is listed.
    const struct {
        const char* what;
        std::vector<int> listed;
        std::vector<int> absent;
    } cases[] = {
        {"one number", {138001}, {138000, 138002, 0, -138001}},
        {"unordered, a word apart and more", {137, 1, 64, 65, 63, 200001},
         {0, 2, 62, 66, 136, 138, 200000, 200002, -1}},
        {"negative and positive", {-5, 3}, {-6, -4, 0, 2, 4}},
        {"a repeated number", {7, 7}, {6, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimpleVector<int> v(0, 5);
        for (int n : c.listed) v.insert(n);
        SpecificationSet set;
        set.assign(v);
        EXPECT_FALSE(set.empty());
        for (int n : c.listed) EXPECT_TRUE(set.has(n)) << n;
        for (int n : c.absent) EXPECT_FALSE(set.has(n)) << n;
        // Assigning an empty list must drop the old members as well; the set is not merged with
        // what it held.
        set.assign(SimpleVector<int>(0, 5));
        EXPECT_TRUE(set.empty());
        EXPECT_FALSE(set.has(c.listed.front()));
    }
}

// A table of 271 takes numbers 0 to 270. Registering 271 or -1 is ignored: both stay invalid and
// the size does not grow.
TEST(CommandTable, RegistrationAndBounds) {
    CommandTable table(271);
    // The handler returns the integer behind parm, so a result of 7 proves that the pointer was
    // passed through. For a number without a handler, execute returns 0.
    auto handler = [](QvStream&, Machine*, void* parm) { return *static_cast<int*>(parm); };
    table.initCmd(22, "ScheddReset", handler);
    table.initCmd(271, "beyond", handler);
    table.initCmd(-1, "before", handler);
    Buffer b;
    QvStream s(&b.d, XDR_DECODE);
    int seven = 7;
    struct Case {
        int number;
        int valid;
        const char* name;
        int result;
    } cases[] = {{22, 1, "ScheddReset", 7}, {21, 0, "", 0}, {0, 0, "", 0}, {270, 0, "", 0},
                 {271, 0, "", 0},           {272, 0, "", 0}, {-1, 0, "", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(table.is_valid(c.number), c.valid) << c.number;
        EXPECT_STREQ(table.name(c.number), c.name) << c.number;
        EXPECT_EQ(table.execute(c.number, s, nullptr, &seven), c.result) << c.number;
    }
    EXPECT_EQ(table.table_size(), 271);
}

}  // namespace
