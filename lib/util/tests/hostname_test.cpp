/*
 * Checks that host names compare without regard to case and that a bare name equals the same name
 * with a domain, while two different domains stay apart. The lower-cased first label serves as the
 * key for hashing. Names that compare equal must share that key, but a shared key does not prove
 * equality: node1.a and node1.b both give node1 and still differ.
 */
#include <gtest/gtest.h>

#include "util/HostName.h"

namespace {

TEST(HostName, CompareTable) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"node1", "node1", true},
        {"node1", "NODE1", true},
        {"node1", "node1.domain", true},
        {"Node1.Domain.COM", "node1", true},
        {"node1.domain", "NODE1.DOMAIN", true},
        {"node1.a", "node1.b", false},
        {"node1.domain.", "node1.domain", true},
        {"node1", "node10", false},
        {"node1", "node2.domain", false},
        {"node1.domain", "node10.domain", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127", false},
        {"127.0.0.1", "127.0.0.2", false},
        {"", "", true},
        {nullptr, "", true},
        {nullptr, "node1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(nameCompare(c.a, c.b) == 0, c.same);
        // Asked both ways round, since the answer must not depend on which side carries the
        // domain.
        EXPECT_EQ(nameCompare(c.b, c.a) == 0, c.same);
        if (c.same) {  // equal names must hash alike
            EXPECT_STREQ(canonicalHostKey(c.a).data(), canonicalHostKey(c.b).data());
        }
    }
    EXPECT_LT(nameCompare("alpha", "beta"), 0);
    EXPECT_GT(nameCompare("beta.x", "alpha.x"), 0);
    EXPECT_EQ(nameCompare(string("n.d"), string("N")), 0);
}

TEST(HostName, CanonicalKeyIsTheLowerCasedFirstLabel) {
    struct Case {
        const char* in;
        const char* key;
    } cases[] = {{"Node1.Example.com", "node1"}, {"NODE1", "node1"}, {"node1.", "node1"},
                 {"", ""}, {nullptr, ""},
                 // A first label longer than the lowering's own buffer.
                 {"A123456789B123456789C123456789D123456789E123456789F123456789G123456789.Example",
                  "a123456789b123456789c123456789d123456789e123456789f123456789g123456789"}};
    for (const Case& c : cases) EXPECT_STREQ(canonicalHostKey(c.in).data(), c.key);
}

}  // namespace
