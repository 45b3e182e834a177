/*
 * Checks how the text of a value becomes an int, long, double, bool or list. One table drives the
 * scalar types: convert() picks the converter for a row's type, and the test compares its answer
 * with the expected one and with isValid(), which must agree. The other tests cover what a failed
 * conversion leaves behind and how lists are split.
 */
#include <gtest/gtest.h>

#include "config/parser/ConfigValue.h"

namespace {

struct Case {
    ConfigValueType type;
    const char* text;
    bool valid;
    double expected;  // the converted value when valid (bool as 0/1)
};

// Bringing each result to a double lets one table serve four types. The longs used here are far
// below 2^53, so the cast loses nothing.
double convert(ConfigValueType t, const char* text, bool& ok) {
    int i = 0;
    long long l = 0;
    double d = 0;
    bool b = false;
    switch (t) {
    case CV_INT: ok = ConfigValue::toInt(text, i); return i;
    case CV_LONG: ok = ConfigValue::toLong(text, l); return static_cast<double>(l);
    case CV_DOUBLE: ok = ConfigValue::toDouble(text, d); return d;
    case CV_BOOL: ok = ConfigValue::toBool(text, b); return b;
    default: ok = true; return 0;
    }
}

TEST(ConfigValue, ConvertsWholeTextsOnly) {
    const Case cases[] = {
        {CV_INT, "42", true, 42},
        {CV_INT, "  -7 ", true, -7},
        {CV_INT, "+3", true, 3},
        {CV_INT, "2147483647", true, 2147483647.0},
        {CV_INT, "2147483648", false, 0},
        {CV_INT, "4x", false, 0},
        {CV_INT, "", false, 0},
        {CV_INT, "0x10", false, 0},
        {CV_INT, "1.5", false, 0},
        {CV_LONG, "9000000000", true, 9000000000.0},
        {CV_LONG, "99999999999999999999", false, 0},
        {CV_DOUBLE, "1e-7", true, 1e-7},
        {CV_DOUBLE, " 3.5 ", true, 3.5},
        {CV_DOUBLE, "-2", true, -2},
        {CV_DOUBLE, "abc", false, 0},
        {CV_DOUBLE, "inf", false, 0},
        {CV_DOUBLE, "nan", false, 0},
        {CV_DOUBLE, "0x1p3", false, 0},
        {CV_DOUBLE, "1e999", false, 0},
        {CV_BOOL, "TRUE", true, 1},
        {CV_BOOL, "yes", true, 1},
        {CV_BOOL, "On", true, 1},
        {CV_BOOL, "1", true, 1},
        {CV_BOOL, "false", true, 0},
        {CV_BOOL, "NO", true, 0},
        {CV_BOOL, " off ", true, 0},
        {CV_BOOL, "maybe", false, 0},
        {CV_BOOL, "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ConfigValue::typeName(c.type)) + " \"" + c.text + "\"");
        bool ok = false;
        double v = convert(c.type, c.text, ok);
        EXPECT_EQ(ok, c.valid);
        EXPECT_EQ(ConfigValue::isValid(c.type, c.text), c.valid);
        if (c.valid) {
            EXPECT_DOUBLE_EQ(v, c.expected);
        }
    }
}

TEST(ConfigValue, FailedConversionLeavesTheTargetAlone) {
    int i = 5;
    EXPECT_FALSE(ConfigValue::toInt("x", i));
    EXPECT_EQ(i, 5);
    bool b = true;
    EXPECT_FALSE(ConfigValue::toBool("x", b));
    EXPECT_TRUE(b);
}

TEST(ConfigValue, ListsSplitAtBlanksAndCommas) {
    // A run of blanks and commas separates once, so ",, \t" and the comma at the end give no empty
    // words.
    auto words = ConfigValue::toList("  alice bob,carol ,, \tdave,");
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], "alice");
    EXPECT_EQ(words[1], "bob");
    EXPECT_EQ(words[2], "carol");
    EXPECT_EQ(words[3], "dave");
    EXPECT_TRUE(ConfigValue::toList("").empty());
    EXPECT_TRUE(ConfigValue::toList(" , ").empty());
    EXPECT_TRUE(ConfigValue::isValid(CV_LIST, ""));

    // Starting with a 9 shows that success replaces the list instead of adding to it. The failure
    // below comes at the second word, after a good "1", and still changes nothing.
    std::vector<int> ints{9};
    ASSERT_TRUE(ConfigValue::toIntList("1, 2 -3", ints));
    EXPECT_EQ(ints, (std::vector<int>{1, 2, -3}));
    EXPECT_FALSE(ConfigValue::toIntList("1 two 3", ints));
    EXPECT_EQ(ints, (std::vector<int>{1, 2, -3}));
    EXPECT_FALSE(ConfigValue::isValid(CV_INT_LIST, "1 two"));
}

}  // namespace
