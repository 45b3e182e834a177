/*
 * Feeds a table of expression texts to evaluate_bool together with two small Context objects, and
 * checks the return code apart from the result it writes. The objects publish plain members under
 * names through static attribute tables, so a name in a text is looked up in whichever object
 * declares it. A last test takes the objects, the text or the result pointer away and expects -1.
 */
#include <gtest/gtest.h>

#include "sdo/AttributeTable.h"
#include "sdo/BoolExpression.h"
#include "sdo/TypeRegistry.h"

namespace {
// A machine-like object with a number and a text attribute.
class Probe : public Context {
public:
    static const AttributeTable& table() {
        static const AttributeTable t = AttributeTable::of<Probe, Context>(
            attr<&Probe::memory>(QV_VarFreeRealMemory, "free_real_memory"),
            attr<&Probe::state>(QV_VarStartdState, "startd_state"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
    int memory = 512;
    String state = "Idle";
};
class StepProbe : public Context {
public:
    static const AttributeTable& table() {
        static const AttributeTable t =
            AttributeTable::of<StepProbe, Context>(attr<&StepProbe::tasks>(QV_VarCpus, "cpus"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
    int tasks = 4;
};
}  // namespace

TEST(BoolExpression, Evaluates) {
    Probe m;
    StepProbe st;
    // value counts only when rc is 0. The rows fix that division keeps its fraction, 7 / 2 being
    // 3.5, and that a bare number is true unless it is zero, so 0.5 gives 1.
    struct Case {
        const char* text;
        int rc;
        int value;
    } cases[] = {
        {"T", 0, 1},
        {"F", 0, 0},
        {"  T && !F ", 0, 1},
        {"F || F", 0, 0},
        {"1 + 2 * 3 == 7", 0, 1},
        {"(1 + 2) * 3 == 9", 0, 1},
        {"10 % 4 == 2 && 7 / 2 == 3.5", 0, 1},
        {"-3 < -2", 0, 1},
        {"free_real_memory >= 512", 0, 1},
        {"free_real_memory > 512", 0, 0},
        {"startd_state == \"Idle\"", 0, 1},
        {"startd_state != \"Idle\"", 0, 0},
        {"\"abc\" < \"abd\"", 0, 1},
        {"cpus * 2 == 8", 0, 1},
        {"0.5", 0, 1},
        {"0", 0, 0},
        // Failures: syntax, unknown names, mixed kinds, division by zero.
        {"", -1, 0},
        {"T &&", -1, 0},
        {"(T", -1, 0},
        {"T F", -1, 0},
        {"no_such_name == 1", -1, 0},
        {"startd_state == 1", -1, 0},
        {"startd_state", -1, 0},
        {"1 / 0", -1, 0},
        {"\"open", -1, 0},
        {"#", -1, 0},
    };
    for (const auto& c : cases) {
        // No expression yields 99, so a failing text that still wrote a result would show: "1 / 0"
        // must return -1 and leave 99.
        int result = 99;
        EXPECT_EQ(evaluate_bool(c.text, &result, &m, &st), c.rc) << c.text;
        if (c.rc == 0) EXPECT_EQ(result, c.value) << c.text;
        else EXPECT_EQ(result, 99) << c.text;
    }
}

TEST(BoolExpression, NamesNeedTheirObject) {
    int result = 0;
    // cpus resolves in the test above through StepProbe; with both objects null it is an unknown
    // name.
    EXPECT_EQ(evaluate_bool("cpus == 4", &result, nullptr, nullptr), -1);
    EXPECT_EQ(evaluate_bool(nullptr, &result), -1);
    EXPECT_EQ(evaluate_bool("T", nullptr), -1);
}
