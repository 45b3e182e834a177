// What qvrctl passes to the programs it runs: words quoted for the far
// side's shell line, host names and LANG values it lets through, and the
// bounded wait.
#include <gtest/gtest.h>

#include "commands/qvrctl/ChildRun.h"

namespace {

TEST(ChildRun, QuotingHostNamesAndLocales) {
    struct Quote {
        const char* word;
        const char* quoted;
    } const quotes[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$(id);`id`", "'$(id);`id`'"},
        {"''", "''\\'''\\'''"},
    };
    for (const Quote& q : quotes) EXPECT_EQ(qvrctl::shellQuote(q.word), q.quoted) << q.word;

    struct Host {
        const char* name;
        bool ok;
    } const hosts[] = {{"node2", true},         {"node2.example.com", true}, {"n_2-a", true}, {"", false},
                       {"-n", false},           {"node2; touch x", false},   {"a b", false},  {"a$b", false},
                       {"node2\n", false},      {"a/b", false}};
    for (const Host& h : hosts) EXPECT_EQ(qvrctl::isHostName(h.name), h.ok) << h.name;

    struct Lang {
        const char* value;
        const char* passed;
    } const langs[] = {{"C", "C"},   {"en_US.UTF-8", "en_US.UTF-8"}, {"de_DE@euro", "de_DE@euro"},
                       {"C; id", ""}, {"$(id)", ""},                 {"a\"b", ""}};
    for (const Lang& l : langs) EXPECT_EQ(qvrctl::localeName(l.value), l.passed) << l.value;
    EXPECT_EQ(qvrctl::localeName(nullptr), "");
}

TEST(ChildRun, ExitStatusCountsAndTheWaitIsBounded) {
    qvrctl::ChildResult r = qvrctl::runChild({"/bin/true"}, 5);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    r = qvrctl::runChild({"/bin/false"}, 5);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.status, 1);
    r = qvrctl::runChild({"/no/such/program"}, 5);
    EXPECT_FALSE(r.started);
    // A program that does not end is killed at the bound.
    r = qvrctl::runChild({"/bin/sleep", "600"}, 1);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + 9);
}

}  // namespace
