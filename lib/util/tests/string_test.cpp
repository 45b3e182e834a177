/*
 * Tests the string class, which keeps short texts inside the object and longer ones on the heap.
 * expectSane() states the rules that hold between operations, and most tests call it after a
 * change, so a wrong length, terminator or storage choice is caught where it arises. The cases
 * concentrate on crossing the storage boundary in both directions, on operations whose source is
 * the string itself, and on null, negative and out-of-range arguments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include "util/String.h"

namespace {

// Fits only texts without an embedded NUL, since the expected length comes from strlen. The
// storage check works both ways: a long text must be on the heap, and a text that has become short
// must be back inside the object.
void expectSane(const string& s, const char* want) {
    ASSERT_NE(s.data(), nullptr);
    EXPECT_STREQ(s.data(), want);
    EXPECT_EQ(s.length(), static_cast<int>(std::strlen(want)));
    EXPECT_EQ(s.data()[s.length()], '\0');
    EXPECT_EQ(s.usesHeap(), s.length() > string::INLINE_MAX);
}

TEST(String, ConstructionAndStorageBoundary) {
    // 23 and 24 characters lie on either side of the boundary: the first still fits inside the
    // object, the second is the shortest that needs the heap.
    const std::string t23(23, 'a'), t24(24, 'b'), t200(200, 'c');
    struct Case {
        const char* in;
        bool heap;
    } cases[] = {{nullptr, false}, {"", false}, {"x", false},
                 {t23.c_str(), false}, {t24.c_str(), true}, {t200.c_str(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        string s(c.in);
        expectSane(s, c.in ? c.in : "");
        EXPECT_EQ(s.usesHeap(), c.heap);
    }
    expectSane(string(42), "42");
    expectSane(string(-7L), "-7");
    expectSane(string(static_cast<unsigned long long>(18446744073709551615ULL)), "18446744073709551615");
    // With an explicit length the NUL at index 2 is ordinary content. expectSane() would stop
    // there and expect length 2, hence the separate checks.
    string withNul("ab\0cd", 5);
    EXPECT_EQ(withNul.length(), 5);
    EXPECT_EQ(std::string(withNul.data(), 5), std::string("ab\0cd", 5));
    EXPECT_EQ(withNul.data()[5], '\0');
}

TEST(String, GrowingAndShrinkingAcrossTheBoundary) {
    string s(std::string(23, 'a').c_str());
    EXPECT_FALSE(s.usesHeap());
    s += 'b';
    expectSane(s, (std::string(23, 'a') + "b").c_str());
    EXPECT_TRUE(s.usesHeap());
    s = "short";
    expectSane(s, "short");
    // An int is appended as decimal text. The length goes from 23 to 25 at i = 14, which moves the
    // text to the heap, and ends at 5 + 10 + 180 + 2700 = 2895.
    for (int i = 0; i < 1000; ++i) s += i;
    std::string want = "short";
    for (int i = 0; i < 1000; ++i) want += std::to_string(i);
    expectSane(s, want.c_str());
    s = nullptr;
    expectSane(s, "");
    string t(std::string(30, 'z').c_str());
    t.strip();  // nothing to strip: stays on the heap
    EXPECT_TRUE(t.usesHeap());
    t = "   padded text that is long enough   ";
    t.strip();
    expectSane(t, "padded text that is long enough");
    t = "        short         ";
    t.strip();
    expectSane(t, "short");
}

TEST(String, CopyMoveAndSelfUse) {
    for (const char* text : {"tiny", "a text that certainly needs the heap"}) {
        SCOPED_TRACE(text);
        string a(text);
        string b(a);
        expectSane(b, text);
        string c(std::move(a));
        expectSane(c, text);
        // A moved-from string must be empty and usable, not merely destructible.
        expectSane(a, "");
        string d;
        d = c;
        expectSane(d, text);
        d = d;
        expectSane(d, text);
        string e;
        e = std::move(d);
        expectSane(e, text);
        expectSane(d, "");
        // Source and target share one buffer. The long text doubles from 36 to 72 characters, so
        // its old bytes must stay readable until they have been copied.
        e += e;
        expectSane(e, (std::string(text) + text).c_str());
        // The source points into the string's own buffer, one byte in: "tinytiny" becomes "iny".
        // In the long case the result moves back inside the object, so the heap block may be
        // released only after the copy.
        e.assign(e.data() + 1, 3);
        expectSane(e, std::string(text).substr(1, 3).c_str());
    }
}

TEST(String, ConcatenationAndComparison) {
    string s("node");
    expectSane(s + 12, "node12");
    // The number is appended as text; with a bare char pointer the same expression would be
    // pointer arithmetic.
    expectSane(s + -3, "node-3");
    expectSane(s + '.', "node.");
    expectSane(s + string("x"), "nodex");
    expectSane(s + "y", "nodey");
    expectSane("pre" + s, "prenode");
    string t;
    t += "a";
    t += string("b");
    // A char is appended as a character, while the long and the unsigned below become digits.
    t += 'c';
    t += 7L;
    t += static_cast<unsigned>(8);
    expectSane(t, "abc78");

    EXPECT_TRUE(s == "node");
    EXPECT_TRUE(s == string("node"));
    EXPECT_TRUE("node" == s);
    EXPECT_FALSE(s != "node");
    EXPECT_TRUE(s != "nodes");
    // Null and the empty string compare equal, here and in strcmpx().
    EXPECT_TRUE(string() == static_cast<const char*>(nullptr));
    EXPECT_TRUE(string("a") < string("b"));
    EXPECT_STREQ(static_cast<const char*>(s), "node");
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    EXPECT_LT(strcmpx("a", "b"), 0);
    EXPECT_NE(strcmpx("a", nullptr), 0);
}

TEST(String, SearchAndSplit) {
    string s("node1.example.com");
    struct FindCase {
        const char* what;
        int start;
        int pos;
    } finds[] = {{".", 0, 5}, {".", 6, 13}, {"com", 0, 14}, {"xyz", 0, -1},
                 {"node1", 1, -1}, {".", 100, -1}, {"", 3, 3}};
    // A search can only match at or after start: "node1" from 1 is not found, nor is "." from 100,
    // beyond the end. An empty needle matches right at start.
    for (const FindCase& f : finds) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(s.find(f.what, f.start), f.pos);
    }
    EXPECT_EQ(s.find('e'), 3);
    EXPECT_EQ(s.find('e', 8), 12);
    EXPECT_EQ(s.find('q'), -1);
    // A negative start counts as 0.
    EXPECT_EQ(s.find('n', -5), 0);

    struct SubCase {
        int start, len;
        const char* want;
    } subs[] = {{0, 5, "node1"}, {6, -1, "example.com"}, {14, 100, "com"},
                {17, 1, ""}, {-3, 4, "node"}, {50, 2, ""}, {3, 0, ""}};
    // A length of -1 means up to the end, and a length that is too large is cut. A start of -3 is
    // moved to 0 without shortening the length, so 4 characters still come back. A start at or
    // past the end gives an empty string.
    for (const SubCase& c : subs) {
        SCOPED_TRACE(c.start);
        expectSane(s.substr(c.start, c.len), c.want);
    }

    struct TokenCase {
        const char* in;
        const char* sep;
        int found;
        const char* head;
        const char* rest;
    } tokens[] = {{"node1.example.com", ".", 1, "node1", "example.com"},
                  {"node1", ".", 0, "node1", ""},
                  {".lead", ".", 1, "", "lead"},
                  {"a::b::c", "::", 1, "a", "b::c"},
                  {"", ".", 0, "", ""}};
    for (const TokenCase& c : tokens) {
        SCOPED_TRACE(c.in);
        // Filled beforehand to show that both outputs are overwritten even when the separator is
        // absent; then head gets the whole text and rest becomes empty.
        string head("old"), rest("old");
        EXPECT_EQ(string(c.in).token(head, rest, c.sep), c.found);
        expectSane(head, c.head);
        expectSane(rest, c.rest);
    }
    string self("host.domain"), rest;
    // rest has to be taken from the text before head overwrites it.
    self.token(self, rest, ".");  // head may be the string itself
    expectSane(self, "host");
    expectSane(rest, "domain");

    expectSane(string("1.2.3@x").strtrunc('@'), "1.2.3");
    expectSane(string("1.2.3").strtrunc('@'), "1.2.3");
    // The cut is at the first occurrence, not the last.
    expectSane(string("192.168.1.5").strtrunc('.'), "192");
}

TEST(String, StripMarginAndNumbers) {
    struct StripCase {
        const char* in;
        const char* out;
    } strips[] = {{"  a b  ", "a b"}, {"\t x\n", "x"}, {"   ", ""}, {"", ""}, {"ab", "ab"}};
    for (const StripCase& c : strips) {
        string s(c.in);
        s.strip();
        expectSane(s, c.out);
    }
    // The final newline starts no further line, so no margin follows it.
    string m("one\ntwo\n");
    m.margin("  ");
    expectSane(m, "  one\n  two\n");
    string m2("x");
    m2.margin(string("--"));
    expectSane(m2, "--x");

    // Blanks around a number are accepted, blanks inside are not. A bare sign or trailing letters
    // make it neither kind.
    struct NumCase {
        const char* in;
        bool isint, isfloat;
    } nums[] = {{"42", true, true},   {" -7 ", true, true}, {"+3", true, true},
                {"3.5", false, true}, {"1e3", false, true}, {"", false, false},
                {"-", false, false},  {"12a", false, false}, {"1 2", false, false}};
    for (const NumCase& c : nums) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(string(c.in).isint(), c.isint);
        EXPECT_EQ(string(c.in).isfloat(), c.isfloat);
    }
}

// Lookups use newly built strings, so the hash must depend on the characters and not on an
// address, for inline and heap texts alike.
TEST(String, HashFollowsTheText) {
    std::unordered_set<string> set;
    set.insert(string("alpha"));
    set.insert(string("a text long enough for the heap"));
    EXPECT_EQ(set.count(string("alpha")), 1u);
    EXPECT_EQ(set.count(string("a text long enough for the heap")), 1u);
    EXPECT_EQ(set.count(string("beta")), 0u);
    EXPECT_EQ(std::hash<string>()(string()), 0u);
}

}  // namespace
