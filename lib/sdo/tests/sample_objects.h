/*
 * Provides small data objects whose attributes are listed in static tables, so that the tests can
 * route them without any real job or node class. Each class reports its own number through
 * sub_type() and its own table through attributeTable(), and a table names its parent class, which
 * ties the derived step to the attributes of its base. SampleTypes registers the three classes
 * under the same numbers that their sub_type() returns. Tests that need the registry to create
 * these objects must keep a SampleTypes alive while they decode.
 */
#pragma once
// Data object classes for the tests: a Sample (job type) with one attribute
// of every supported kind, a Leaf (node type) that can nest in itself, and a
// SampleStep deriving from Sample.
#include "sdo/AttributeTable.h"
#include "sdo/Context.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

namespace sdotest {

constexpr QV_Specification spec(int n) { return static_cast<QV_Specification>(n); }

// Job block numbers for the Sample, node block for the Leaf, step block for
// the SampleStep.
constexpr QV_Specification S_NUMBER = spec(QV_VarJobORIGIN + 1);
constexpr QV_Specification S_BIG = spec(QV_VarJobORIGIN + 2);
constexpr QV_Specification S_RATIO = spec(QV_VarJobORIGIN + 3);
constexpr QV_Specification S_NAME = spec(QV_VarJobORIGIN + 4);
constexpr QV_Specification S_IDS = spec(QV_VarJobORIGIN + 5);
constexpr QV_Specification S_NAMES = spec(QV_VarJobORIGIN + 6);
constexpr QV_Specification S_LEAF = spec(QV_VarJobORIGIN + 7);
constexpr QV_Specification S_INNER = spec(QV_VarJobORIGIN + 8);
constexpr QV_Specification S_SPOOL = spec(QV_VarJobORIGIN + 9);
constexpr QV_Specification S_NEWER = spec(QV_VarJobORIGIN + 10);
constexpr QV_Specification S_FLAGGED = spec(QV_VarJobORIGIN + 11);
constexpr QV_Specification S_STATE = spec(QV_VarJobORIGIN + 12);
constexpr QV_Specification S_WORDS = spec(QV_VarJobORIGIN + 13);
constexpr QV_Specification S_OLDER = spec(QV_VarJobORIGIN + 14);
constexpr QV_Specification L_WEIGHT = spec(QV_VarNodeORIGIN + 1);
constexpr QV_Specification L_LABEL = spec(QV_VarNodeORIGIN + 2);
constexpr QV_Specification L_CHILD = spec(QV_VarNodeORIGIN + 3);
// Numbered from the step block so that it can't collide with the job block numbers that a
// SampleStep inherits from Sample.
constexpr QV_Specification T_STEPNO = spec(QV_VarStepORIGIN + 1);

constexpr RouteFlag_t SPOOL_ROUTE = 0x26000000;

class Leaf : public Context {
public:
    QV_Type sub_type() const override { return QV_NodeType; }
    static const AttributeTable& table() {
        // Built on the first call and shared by all objects of the class afterwards. It must
        // therefore depend on the class alone, never on the state of one object.
        static const AttributeTable t = AttributeTable::of<Leaf, Context>(  //
            attr<&Leaf::weight>(L_WEIGHT, "weight"),                        //
            attr<&Leaf::label>(L_LABEL, "label"),                           //
            attr<&Leaf::child>(L_CHILD, "child"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
    // Takes no real lock, only counts the calls, so a test can compare the two counters to see
    // that each lock was matched by an unlock.
    void contextReadLock(QvStream*) override { ++readLocks; }
    void contextUnLock(QvStream*) override { ++unLocks; }

    int weight = 0;
    String label;
    // Held by reference because a class can't contain a member of its own type by value. It also
    // allows a chain of leaves to end with an unset child.
    ContextRef<Leaf> child;
    int readLocks = 0;
    int unLocks = 0;
};

enum class Shade { None = 0, Light = 1, Dark = 2 };

class Sample : public Context {
public:
    QV_Type sub_type() const override { return QV_JobType; }
    static const AttributeTable& table() {
        // Conditions belong to the table entry, not to the member: spoolOnly is tied to a route
        // whose top byte is 0x26, newer and older to version limits, and flagged to sendFlagged().
        // The flagged entry also goes through a getter and setter pair instead of a member, and
        // shade covers an enum.
        static const AttributeTable t = AttributeTable::of<Sample, Context>(
            attr<&Sample::number>(S_NUMBER, "number"),
            attr<&Sample::big>(S_BIG, "big"),
            attr<&Sample::ratio>(S_RATIO, "ratio"),
            attr<&Sample::name>(S_NAME, "name"),
            attr<&Sample::ids>(S_IDS, "ids"),
            attr<&Sample::names>(S_NAMES, "names"),
            attr<&Sample::leaf>(S_LEAF, "leaf"),
            attr<&Sample::inner>(S_INNER, "inner"),
            attr<&Sample::spoolOnly>(S_SPOOL, "spoolOnly").onRoute(SPOOL_ROUTE, 0xFF000000u),
            attr<&Sample::newer>(S_NEWER, "newer").since(230),
            attr<&Sample::getFlagged, &Sample::setFlagged>(S_FLAGGED, "flagged").onlyIf<&Sample::sendFlagged>(),
            attr<&Sample::shade>(S_STATE, "shade"),
            attr<&Sample::words>(S_WORDS, "words"),
            attr<&Sample::older>(S_OLDER, "older").before(200));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }

    // Allocates a new element on every call, so the result is not a view of the member and later
    // changes to it don't reach the object.
    Element* getFlagged() const { return Element::allocate_int(flagged); }
    // Passes on the answer of to_int. An element with no int value gives 0 and leaves the member
    // as it was.
    int setFlagged(Element* e) { return e->to_int(flagged); }
    // A value of 0 answers false, so a test that wants the attribute sent has to set a nonzero
    // value first.
    bool sendFlagged(const QvStream&) const { return flagged != 0; }

    int number = 0;
    int64_t big = 0;
    double ratio = 0;
    String name;
    Vector<int> ids;
    Vector<String> names;
    ContextRef<Leaf> leaf;
    // Contained by value, in contrast to the leaf member above, so both ways of nesting a context
    // are covered.
    Leaf inner;
    int spoolOnly = 0;
    int newer = 0;
    int flagged = 0;
    Shade shade = Shade::None;
    Vector<unsigned int> words;
    int older = 0;
};

class SampleStep : public Sample {
public:
    QV_Type sub_type() const override { return QV_StepType; }
    static const AttributeTable& table() {
        // Names Sample, not Context, as the parent. Naming Context would cut the step off from the
        // attributes declared in Sample.
        static const AttributeTable t =
            AttributeTable::of<SampleStep, Sample>(attr<&SampleStep::stepNo>(T_STEPNO, "stepNo"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }

    int stepNo = 0;
};

// Installs the sample classes in the type registry for its lifetime.
class SampleTypes {
public:
    // install() hands back the creator it replaces, and the three results are kept so that the
    // destructor can restore them.
    SampleTypes()
        : job_(TypeRegistry::install<Sample>(QV_JobType)),
          node_(TypeRegistry::install<Leaf>(QV_NodeType)),
          step_(TypeRegistry::install<SampleStep>(QV_StepType)) {}
    // Puts back whatever was registered at construction. Guards that overlap must end in the
    // reverse order of their creation, or an older one would be undone too early.
    ~SampleTypes() {
        TypeRegistry::install(QV_JobType, job_);
        TypeRegistry::install(QV_NodeType, node_);
        TypeRegistry::install(QV_StepType, step_);
    }
    // A copy would restore the same creators a second time, possibly over a later registration.
    SampleTypes(const SampleTypes&) = delete;
    SampleTypes& operator=(const SampleTypes&) = delete;

private:
    TypeRegistry::Creator job_;
    TypeRegistry::Creator node_;
    TypeRegistry::Creator step_;
};

}  // namespace sdotest
