// Encoding and decoding of data objects through a memory record stream,
// beside a plain memcpy of the same bytes:
//   Wide     one object of 50 attributes (ints, 64-bit ints, floats, strings)
//   List     a list of 10,000 small objects
//   Set      an attributed set of 1,000 machines with their statuses
// Tagged is the attribute-numbered form, Untagged the fast path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdo/AttributeTable.h"
#include "sdo/AttributedSetX.h"
#include "sdo/Context.h"
#include "sdo/ContextList.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"
#include "sdo/tests/attributedset_standins.h"
#include "util/HostName.h"

namespace {

constexpr QV_Specification spec(int n) { return static_cast<QV_Specification>(n); }

// 50 attributes: 20 ints, 10 64-bit ints, 10 floats, 10 strings.
#define WIDE_INTS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) \
    X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19)
#define WIDE_NINE(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8)
#define WIDE_TENS(X) WIDE_NINE(X) X(9)

class Wide : public Context {
public:
    QV_Type sub_type() const override { return QV_JobType; }
    static const AttributeTable& table() {
#define WIDE_I(n) attr<&Wide::i##n>(spec(QV_VarJobORIGIN + 1 + n), "i" #n),
#define WIDE_L(n) attr<&Wide::l##n>(spec(QV_VarJobORIGIN + 21 + n), "l" #n),
#define WIDE_D(n) attr<&Wide::d##n>(spec(QV_VarJobORIGIN + 31 + n), "d" #n),
#define WIDE_S(n) attr<&Wide::s##n>(spec(QV_VarJobORIGIN + 41 + n), "s" #n),
        // The rows the macros make end in commas; the last string closes them.
        static const AttributeTable t = AttributeTable::of<Wide, Context>(
            WIDE_INTS(WIDE_I) WIDE_TENS(WIDE_L) WIDE_TENS(WIDE_D) WIDE_NINE(WIDE_S)
                attr<&Wide::s9>(spec(QV_VarJobORIGIN + 50), "s9"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }

    void fill() {
#define FILL_I(n) i##n = n * 7;
#define FILL_L(n) l##n = (int64_t{1} << 40) + n;
#define FILL_D(n) d##n = n * 1.25;
#define FILL_S(n) s##n = ("value-of-string-" + std::to_string(n)).c_str();
        WIDE_INTS(FILL_I) WIDE_TENS(FILL_L) WIDE_TENS(FILL_D) WIDE_TENS(FILL_S)
    }

#define DECL_I(n) int i##n = 0;
#define DECL_L(n) int64_t l##n = 0;
#define DECL_D(n) double d##n = 0;
#define DECL_S(n) String s##n;
    WIDE_INTS(DECL_I) WIDE_TENS(DECL_L) WIDE_TENS(DECL_D) WIDE_TENS(DECL_S)
};

// A small list item: a name, a number and a float.
class Small : public Context {
public:
    QV_Type sub_type() const override { return QV_TaskType; }
    static const AttributeTable& table() {
        static const AttributeTable t = AttributeTable::of<Small, Context>(
            attr<&Small::name>(spec(QV_VarTaskORIGIN + 1), "name"),
            attr<&Small::number>(spec(QV_VarTaskORIGIN + 2), "number"),
            attr<&Small::load>(spec(QV_VarTaskORIGIN + 3), "load"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
    int routeFastPath(QvStream& s) override { return s.route(name) && s.route(number) && s.route(load); }

    Element* key() { return Element::allocate_string(name); }
    int matches(Element* key) {
        String text;
        return key != nullptr && name == key->to_string(text);
    }
    int enableRoute() { return 1; }

    String name;
    int number = 0;
    double load = 0;
};

typedef AttributedSetX<StandInMachine, StandInStatus> MachineSet;

enum Form { Tagged, Untagged };

int encodeInto(Element& e, Form f, QvStream& s) {
    if (f == Untagged) return static_cast<Context&>(e).routeFastPath(s);
    return e.route(s);
}
int decodeInto(Element& e, Form f, QvStream& s) {
    if (f == Untagged) return static_cast<Context&>(e).routeFastPath(s);
    Element* into = &e;
    return Element::route_decode(s, into);
}

// The encoded bytes of one object sent with a refresh mode: a whole record,
// mark included.
std::string recordOf(Element& e, int refresh, Form f) {
    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        out.refreshRoute(refresh);
        if (!encodeInto(e, f, out) || !out.endofrecord(TRUE)) std::abort();
    }
    std::string bytes(d.dptr, static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return bytes;
}

// Records to decode, one after the other; the stream over them is rebuilt
// (outside the timing) when they run out.
class Records {
public:
    Records(const std::string& record, benchmark::State& state) {
        // About a megabyte of records, at least one.
        copies_ = record.size() >= (1u << 20) ? 1 : static_cast<int>((1u << 20) / record.size());
        std::string all;
        for (int i = 0; i < copies_; ++i) all += record;
        d_.dsize = static_cast<int>(all.size());
        d_.dptr = static_cast<char*>(std::malloc(all.size()));
        std::memcpy(d_.dptr, all.data(), all.size());
        rebuild(state, false);
    }
    ~Records() {
        in_.reset();
        std::free(d_.dptr);
    }
    QvStream& next(benchmark::State& state) {
        if (left_ == 0) rebuild(state, true);
        --left_;
        return *in_;
    }

private:
    void rebuild(benchmark::State& state, bool timing) {
        if (timing) state.PauseTiming();
        in_.reset(new QvStream(&d_, XDR_DECODE));
        left_ = copies_;
        if (timing) state.ResumeTiming();
    }

    datum d_;
    int copies_;
    int left_ = 0;
    std::unique_ptr<QvStream> in_;
};

// What a case provides: the object to send, and a receiver to decode into.
struct Case {
    virtual ~Case() = default;
    virtual Element& sent() = 0;
    // A receiver for the next decode; called outside the timing.
    virtual Element& receiver() = 0;
    // Whether receiver() must be called again before each decode.
    virtual bool freshReceiver() const { return false; }
    // The refresh mode the object is sent with.
    virtual int refresh() const { return NetRecordStream::UPDATE_OR_APPEND; }
};

struct WideCase : Case {
    WideCase() {
        object.get_ref("bench");
        into.get_ref("bench");
        object.fill();
    }
    Element& sent() override { return object; }
    Element& receiver() override { return into; }
    Wide object;
    Wide into;
};

// Ten thousand small items.
void fillList(ContextList<Small>& list) {
    ContextList<Small>::cursor_t c = nullptr;
    for (int i = 0; i < 10000; ++i) {
        Small* s = new Small();
        s->name = ("item" + std::to_string(i)).c_str();
        s->number = i;
        s->load = i * 0.5;
        list.insert_last(s, c);
    }
}

struct ListCase : Case {
    ListCase() : types(TypeRegistry::install<Small>(QV_TaskType)) {
        list.get_ref("bench");
        fillList(list);
    }
    ~ListCase() override {
        into.reset();
        TypeRegistry::install(QV_TaskType, types);
    }
    Element& sent() override { return list; }
    // An empty list each time: matching into a full one walks the list for
    // every item.
    Element& receiver() override {
        into.reset(new ContextList<Small>());
        into->get_ref("bench");
        return *into;
    }
    bool freshReceiver() const override { return true; }
    // A full refresh: nothing to match.
    int refresh() const override { return NetRecordStream::CLEAR_LIST; }

    struct Release {
        void operator()(ContextList<Small>* l) const { l->rel_ref("bench"); }
    };
    TypeRegistry::Creator types;
    ContextList<Small> list;
    std::unique_ptr<ContextList<Small>, Release> into;
};

// The steady-state update: the receiver holds the same items, and each
// incoming one is found among them and updated in place.
struct ListMergeCase : Case {
    ListMergeCase() : types(TypeRegistry::install<Small>(QV_TaskType)) {
        list.get_ref("bench");
        into.get_ref("bench");
        fillList(list);
        fillList(into);
    }
    ~ListMergeCase() override { TypeRegistry::install(QV_TaskType, types); }
    Element& sent() override { return list; }
    Element& receiver() override { return into; }
    TypeRegistry::Creator types;
    ContextList<Small> list;
    ContextList<Small> into;
};

struct SetCase : Case {
    static constexpr int Machines = 1000;
    SetCase() {
        set.get_ref("bench");
        into.get_ref("bench");
        MachineSet::cursor_t c = nullptr, ci = nullptr;
        for (int i = 0; i < Machines; ++i) {
            std::string name = "node" + std::to_string(i) + ".cluster.example";
            StandInMachine* m = StandInMachine::add(name.c_str(), 16 + i % 48);
            set.insert_last(*m, c);
            StandInStatus* st = set.attribute(c);
            st->state = i % 7;
            st->message = "running";
            // The receiver knows the same machines: the steady-state update.
            into.insert_last(*m, ci);
        }
    }
    ~SetCase() override {
        set.clearList();
        into.clearList();
        StandInMachine::forgetAll();
    }
    Element& sent() override { return set; }
    Element& receiver() override { return into; }
    MachineSet set;
    MachineSet into;
};

template <class C>
C& theCase() {
    static C c;
    return c;
}

template <class C, Form F>
void BM_Encode(benchmark::State& state) {
    Element& e = theCase<C>().sent();
    datum d;
    QvStream out(&d, XDR_ENCODE);
    out.refreshRoute(theCase<C>().refresh());
    size_t bytes = 0;
    for (auto _ : state) {
        if (!encodeInto(e, F, out) || !out.endofrecord(TRUE)) {
            state.SkipWithError("encoding failed");
            break;
        }
        bytes = static_cast<size_t>(d.dsize);
        d.dsize = 0;  // the next record reuses the buffer
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    std::free(d.dptr);
}

template <class C, Form F>
void BM_Decode(benchmark::State& state) {
    C& c = theCase<C>();
    const std::string record = recordOf(c.sent(), c.refresh(), F);
    Records records(record, state);
    Element* into = &c.receiver();
    for (auto _ : state) {
        if (c.freshReceiver()) {
            state.PauseTiming();
            into = &c.receiver();
            state.ResumeTiming();
        }
        QvStream& in = records.next(state);
        if (!decodeInto(*into, F, in) || !in.skiprecord()) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
    state.counters["bytes"] = static_cast<double>(record.size());
}

template <class C, Form F>
void BM_Memcpy(benchmark::State& state) {
    const std::string record = recordOf(theCase<C>().sent(), theCase<C>().refresh(), F);
    std::vector<char> to(record.size());
    for (auto _ : state) {
        std::memcpy(to.data(), record.data(), record.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
    state.counters["bytes"] = static_cast<double>(record.size());
}

#define ENCODING_CASE(C, F)                         \
    BENCHMARK(BM_Encode<C, F>)->Name("Encode/" #C "/" #F); \
    BENCHMARK(BM_Decode<C, F>)->Name("Decode/" #C "/" #F); \
    BENCHMARK(BM_Memcpy<C, F>)->Name("Memcpy/" #C "/" #F);

ENCODING_CASE(WideCase, Tagged)
ENCODING_CASE(ListCase, Tagged)
ENCODING_CASE(ListCase, Untagged)
// Only the decode differs from ListCase.
BENCHMARK(BM_Decode<ListMergeCase, Tagged>)->Name("Decode/ListMergeCase/Tagged");
BENCHMARK(BM_Decode<ListMergeCase, Untagged>)->Name("Decode/ListMergeCase/Untagged");
ENCODING_CASE(SetCase, Tagged)
ENCODING_CASE(SetCase, Untagged)

}  // namespace

BENCHMARK_MAIN();
