// The type and attribute number lists: no number or name is used twice, and
// the name lookups find every entry.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sdo/QvSpecification.h"
#include "sdo/QvType.h"

namespace {

TEST(Numbers, TypesAreUniqueAndInRange) {
    std::set<int> values;
    std::set<std::string> names;
    for (const QvTypeName& t : qv_type_names) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(values.insert(t.value).second) << "number used twice";
        EXPECT_TRUE(names.insert(t.name).second) << "name used twice";
        EXPECT_GE(t.value, 0);  // 0 is the plain adapter's
        EXPECT_LT(t.value, QV_MaxType);
        EXPECT_STREQ(type_to_string(t.value), t.name);
    }
    EXPECT_STREQ(type_to_string(static_cast<QV_Type>(0)), "QV_AdapterType");
    EXPECT_STREQ(type_to_string(static_cast<QV_Type>(1)), "UNKNOWN_TYPE");
    EXPECT_STREQ(type_to_string(QV_MaxType), "UNKNOWN_TYPE");
}

TEST(Numbers, AttributeNumbersAreUniqueAndInOrder) {
    std::set<std::string> names;
    int previous = 0;
    for (const QvSpecificationName& s : qv_specification_names) {
        SCOPED_TRACE(s.name);
        // Increasing order also rules out a number used twice.
        EXPECT_GT(s.value, previous);
        previous = s.value;
        EXPECT_TRUE(names.insert(s.name).second) << "name used twice";
        EXPECT_STREQ(specification_name(s.value), s.name);
    }
    EXPECT_STREQ(specification_name(static_cast<QV_Specification>(51000)), "");  // the retired block
    EXPECT_STREQ(specification_name(static_cast<QV_Specification>(0)), "");
    EXPECT_STREQ(specification_name(static_cast<QV_Specification>(999999)), "");
}

}  // namespace
