// The command utilities: list builders, identifier lists, query levels and
// display records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "api/common/tests/HostsFile.h"
#include "fwork/HostResolver.h"
#include "thread/tests/LogCapture.h"
#include "util/dprintf.h"

namespace {

// A null-terminated word array over words.
struct Words {
    // Fills ptrs only after words has its final contents, because the pointers refer to the
    // strings' own storage. A copy of a Words would still point into the original, so use it in
    // place.
    explicit Words(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

// A null list and an empty one both give an empty vector, so tests that tell them apart check the
// pointer itself.
std::vector<std::string> contents(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

TEST(ListBuilders, FirstWordAndWhereTheyStop) {
    using Builder = char** (*)(char***, int*);
    const struct {
        const char* name;
        Builder build;
    } builders[] = {{"GetStrings2", GetStrings2}, {"GetHosts2", GetHosts2}};
    for (const auto& b : builders) {
        SCOPED_TRACE(b.name);
        // A first word that is an option: an empty list, count 0, pointer left on it.
        Words opt({"-l", "x"});
        char** p = opt.argv();
        // -1 is no possible count, so the 0 expected below must have been stored by the call.
        int n = -1;
        char** list = b.build(&p, &n);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list[0], nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(p, opt.argv());
        FreeStrings(list);

        // A missing first word: null.
        Words none({});
        p = none.argv();
        n = -1;
        EXPECT_EQ(b.build(&p, &n), nullptr);
        EXPECT_EQ(n, 0);
        char** nowhere = nullptr;
        EXPECT_EQ(b.build(&nowhere, &n), nullptr);

        // Words up to the next option; the pointer stays on it.
        Words some({"a", "b", "-x", "c"});
        p = some.argv();
        list = b.build(&p, &n);
        EXPECT_EQ(contents(list), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(n, 2);
        EXPECT_STREQ(*p, "-x");
        FreeStrings(list);
    }
    // The one-argument form agrees.
    Words opt({"-l"});
    char** p = opt.argv();
    char** list = GetStrings(&p);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    FreeStrings(list);
}

// With 200 names the array grows three times, from 128 to 160, 192 and 224 entries, so the words
// copied before each growth must survive it and the new room must be cleared.
TEST(ListBuilders, TwoHundredHostsGrowPast128WithNullTails) {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("host" + std::to_string(i));
    Words w(names);
    char** p = w.argv();
    int n = 0;
    char** list = GetHosts2(&p, &n);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(n, 200);
    EXPECT_EQ(contents(list), names);
    EXPECT_EQ(list[200], nullptr);
    // Room grows 128, 160, 192, 224: every entry past the last word is null.
    for (int i = 200; i <= 224; ++i) EXPECT_EQ(list[i], nullptr) << i;
    EXPECT_EQ(*p, nullptr);
    FreeStrings(list);
}

TEST(ListBuilders, HostsAreCompletedWhenAsked) {
    // Maps the short name n31 to n31.cl.dom; other has no entry here and is expected to stay as
    // typed even when completion is asked for.
    HostsFile hosts("127.0.0.31 n31.cl.dom n31\n");
    Words w({"n31", "other"});
    char** p = w.argv();
    char** plain = GetHosts(&p, 0);
    EXPECT_EQ(contents(plain), (std::vector<std::string>{"n31", "other"}));
    // The first call moved p to the end of the words, so it is set back before the second.
    p = w.argv();
    char** completed = GetHosts(&p, 1);
    EXPECT_EQ(contents(completed), (std::vector<std::string>{"n31.cl.dom", "other"}));
    FreeStrings(plain);
    FreeStrings(completed);
}

// Fixes what the identifier tests would otherwise take from their surroundings: the local host
// name, which fills in for a word without a host, and the program name at the start of messages.
// The log member captures what the calls print.
class Procs : public ::testing::Test {
protected:
    void SetUp() override {
        HostResolver::setLocalName("local.dom");
        dprintf_set_command("qvtest");
    }
    // The name outlives the fixture, so it is reset for the tests that follow.
    void TearDown() override { HostResolver::setLocalName(nullptr); }
    LogCapture log{D_ALWAYS};
};

TEST_F(Procs, GetProcs2CutsAtTheAtSignAndStopsAtAnOption) {
    Words w({"node1.5.2@other.host", "7", "-x", "node2.1"});
    char** p = w.argv();
    PROC_ID* ids = nullptr;
    int n = -1;
    ASSERT_EQ(GetProcs2(&p, &ids, &n), 1);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(ids[0].from_host, "node1");
    EXPECT_EQ(ids[0].cluster, 5);
    EXPECT_EQ(ids[0].proc, 2);
    EXPECT_STREQ(ids[1].from_host, "local.dom");
    EXPECT_EQ(ids[1].cluster, 7);
    EXPECT_EQ(ids[1].proc, -1);
    // The element after the last identifier is zeroed; its cluster 0 is what ends the array for
    // readers such as CreateSteplistJoblist.
    EXPECT_EQ(ids[2].cluster, 0);
    EXPECT_EQ(ids[2].from_host, nullptr);
    EXPECT_STREQ(*p, "-x");
    FreeProcs(ids);

    // A first word that is an option or missing: no identifiers, result 1.
    for (std::vector<std::string> words : {std::vector<std::string>{"-x"}, std::vector<std::string>{}}) {
        Words e(words);
        p = e.argv();
        n = -1;
        ASSERT_EQ(GetProcs2(&p, &ids, &n), 1);
        EXPECT_EQ(n, 0);
        ASSERT_NE(ids, nullptr);
        EXPECT_EQ(ids[0].cluster, 0);
        FreeProcs(ids);
    }
    EXPECT_EQ(log.take(), "");
}

// GetProcs reads -x and the word with @ as identifiers, finds them malformed and returns 0, while
// GetProcs2 stops before the first and shortens the second to node1.5.0. The last case has
// neither, and both functions accept it.
TEST_F(Procs, OnlyGetProcs2StopsAtAnOptionAndCutsAtTheAtSign) {
    const struct {
        std::vector<std::string> words;
        int first;   // GetProcs's result
        int second;  // GetProcs2's result
        int count;   // GetProcs2's count
    } cases[] = {
        {{"node1.5", "-x"}, 0, 1, 1},
        {{"node1.5", "node1.5.0@x"}, 0, 1, 2},
        {{"node1.5", "node1.6.0"}, 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[1]);
        Words w(c.words);
        char** p = w.argv();
        PROC_ID* ids = nullptr;
        EXPECT_EQ(GetProcs(&p, &ids), c.first);
        // The array is null exactly when the result is 0, so the FreeProcs call below also gets
        // null in the failing cases.
        EXPECT_EQ(ids == nullptr, c.first == 0);
        FreeProcs(ids);
        p = w.argv();
        int n = -1;
        EXPECT_EQ(GetProcs2(&p, &ids, &n), c.second);
        EXPECT_EQ(n, c.count);
        FreeProcs(ids);
        // Discards the message GetProcs printed for a malformed word, so that it does not carry
        // over into the next case.
        log.take();
    }
}

// Two of the four words are malformed, yet only bad.word is named: the first one ends the work,
// and the identifier already read from node1.5 is given up with the array.
TEST_F(Procs, AMalformedWordIsReportedOnceAndNullsTheArray) {
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "GetProcs2" : "GetProcs");
        Words w({"node1.5", "bad.word", "worse..1", "node2.3"});
        char** p = w.argv();
        // A non-null start value shows that the failing call stores null itself.
        PROC_ID* ids = reinterpret_cast<PROC_ID*>(&p);
        int n = -1;
        EXPECT_EQ(second ? GetProcs2(&p, &ids, &n) : GetProcs(&p, &ids), 0);
        EXPECT_EQ(ids, nullptr);
        if (second) {
            EXPECT_EQ(n, 0);
        }
        EXPECT_EQ(log.take(),
                  "qvtest: 2512-232 The format of character string specified \"bad.word\" is not valid for a "
                  "Quarvel job or job step.\n");
    }
}

// Borrows the host text, which must outlive the identifier; such elements must not go to
// FreeProcs.
PROC_ID id(int job, int step, const char* host) {
    PROC_ID p;
    p.cluster = job;
    p.proc = step;
    p.from_host = const_cast<char*>(host);
    return p;
}

TEST(StepAndJobLists, JobAndStepOfTheSameJobAndTheSkippingRules) {
    const std::string longHost(256, 'h');
    const std::string longestHost(255, 'h');
    // The two elements for job 5 differ only in proc: -1 goes to the job list, 2 to the step list.
    // Job 10 lies after the element with cluster 0 and must not be reached.
    std::vector<PROC_ID> ids = {
        id(5, -1, "node1"),
        id(5, 2, "node1"),
        id(-3, 0, "node1"),                  // negative job number
        id(6, 0, nullptr),                   // no host
        id(7, 0, longHost.c_str()),          // host of 256 characters
        id(8, -2, "node1"),                  // proc below -1
        id(9, 0, longestHost.c_str()),       // 255 characters are kept
        id(0, 0, nullptr),
        id(10, 0, "after.the.end"),
    };
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = -1, nj = -1;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids.data(), &ns, &nj), 1);
    EXPECT_EQ(contents(jobs), (std::vector<std::string>{"node1.5"}));
    // The longest kept host makes a word of 255 + 4 = 259 characters, so the limit of 255 applies
    // to the host and not to the finished word.
    EXPECT_EQ(contents(steps), (std::vector<std::string>{"node1.5.2", longestHost + ".9.0"}));
    EXPECT_EQ(ns, 2);
    EXPECT_EQ(nj, 1);
    FreeStrings(steps);
    FreeStrings(jobs);

    // The one-count form gives the same lists.
    ASSERT_EQ(CreateSteplistJoblist(&steps, &jobs, ids.data()), 1);
    EXPECT_EQ(contents(jobs), (std::vector<std::string>{"node1.5"}));
    FreeStrings(steps);
    FreeStrings(jobs);

    // Null or empty: 0, null lists, counts 0.
    PROC_ID empty[1] = {id(0, 0, nullptr)};
    for (PROC_ID* procl : {static_cast<PROC_ID*>(nullptr), empty}) {
        // Both pointers start non-null and both counts at -1, so each value checked below has to
        // come from the call.
        steps = jobs = reinterpret_cast<char**>(&ns);
        ns = nj = -1;
        EXPECT_EQ(CreateSteplistJoblist2(&steps, &jobs, procl, &ns, &nj), 0);
        EXPECT_EQ(steps, nullptr);
        EXPECT_EQ(jobs, nullptr);
        EXPECT_EQ(ns, 0);
        EXPECT_EQ(nj, 0);
    }
}

TEST(StepAndJobLists, BothListsGrowPast128WithNullTails) {
    std::vector<PROC_ID> ids;
    // Each job gives one job word and one step word, so both lists reach 150 words and grow once,
    // from 128 to 160.
    for (int i = 1; i <= 150; ++i) {
        ids.push_back(id(i, -1, "h"));
        ids.push_back(id(i, 0, "h"));
    }
    ids.push_back(id(0, 0, nullptr));
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = 0, nj = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids.data(), &ns, &nj), 1);
    EXPECT_EQ(ns, 150);
    EXPECT_EQ(nj, 150);
    EXPECT_STREQ(steps[149], "h.150.0");
    EXPECT_STREQ(jobs[149], "h.150");
    for (int i = 150; i <= 160; ++i) {
        EXPECT_EQ(steps[i], nullptr) << i;
        EXPECT_EQ(jobs[i], nullptr) << i;
    }
    FreeStrings(steps);
    FreeStrings(jobs);
}

TEST(QueryLevels, EnvironmentAndOptionWord) {
    // The value machines checks that a longer word does not match by its beginning, and
    // Machine_Group that it is not taken for MACHINE, whose seven letters it starts with.
    const struct {
        const char* value;  // null: unset
        bool named;
        QueryLevel level;   // when named
    } cases[] = {
        {"machine", true, MACHINE_LEVEL},
        {"MACHINE", true, MACHINE_LEVEL},
        {"Machine_Group", true, MACHINE_GROUP_LEVEL},
        {"cluster", true, CLUSTER_LEVEL},
        {"across_super", true, ACROSS_SUPER_LEVEL},
        {"SUPER", true, SUPER_LEVEL},
        {"machines", false, CLUSTER_LEVEL},
        {"", false, CLUSTER_LEVEL},
        {nullptr, false, CLUSTER_LEVEL},
    };
    // Start from each level, so that "left as it was" is told apart from any match.
    for (QueryLevel start : {CLUSTER_LEVEL, MACHINE_LEVEL, SUPER_LEVEL}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + " from " + std::to_string(start));
            if (c.value)
                setenv("QUARV_STATUS_LEVEL", c.value, 1);
            else
                unsetenv("QUARV_STATUS_LEVEL");
            const QueryLevel expected = c.named ? c.level : start;
            QueryLevel level = start;
            initialQueryLevel(level);
            EXPECT_EQ(level, expected);

            std::string word = c.value ? c.value : "";
            // A null value becomes a list whose first word is missing, while the empty string is a
            // word that names no level; both must give 1.
            char* argv[] = {c.value ? word.data() : nullptr, nullptr};
            char** p = argv;
            level = start;
            EXPECT_EQ(parseQueryLevel(&p, level), c.named ? 0 : 1);
            EXPECT_EQ(level, expected);
        }
    }
    unsetenv("QUARV_STATUS_LEVEL");
    QueryLevel level = MACHINE_LEVEL;
    EXPECT_EQ(parseQueryLevel(nullptr, level), 1);
    EXPECT_EQ(level, MACHINE_LEVEL);
}

TEST(DisplayRecords, PrintWithWidth) {
    const std::string name20 = "abcdefghijklmnopqrst";
    // Cutting keeps the beginning of the text whichever way it is aligned. A width of -11 pads as
    // 11 does but lets all 20 characters through, an adj of 2 aligns to the right just as 1 does,
    // and a null text prints as five blanks.
    const struct {
        int width;
        const char* text;
        int adj;
        const char* out;
    } cases[] = {
        {11, name20.c_str(), 0, "abcdefghijk"},
        {11, name20.c_str(), 1, "abcdefghijk"},
        {11, "abc", 0, "abc        "},
        {11, "abc", 1, "        abc"},
        {-11, "abc", 0, "abc        "},
        {-11, "abc", 2, "        abc"},
        {-11, name20.c_str(), 0, name20.c_str()},
        {0, name20.c_str(), 0, name20.c_str()},
        {0, "abc", 1, "abc"},
        {5, nullptr, 0, "     "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + (c.text ? c.text : "(null)"));
        DISPLAY_RECORD r;
        set_disp_rec(&r, "Name", 17, 3, c.width);
        EXPECT_STREQ(r.title, "Name");
        EXPECT_EQ(r.title_set_number, 17);
        EXPECT_EQ(r.title_msg_number, 3);
        string buf("old contents");
        print_with_width(buf, &r, c.text, c.adj);
        EXPECT_STREQ(buf.data(), c.out);
    }
}

TEST(DisplayRecords, ResizeKeepsTheSignAndSeparators) {
    // Each row applies the number first and the text second: 5 stays 5 for 3 and becomes 7 for the
    // seven letters, and -5 becomes -7 in the same way. An empty text or a 0 changes nothing, and
    // -8 counts as 8 without turning the width negative.
    const struct {
        int width;
        int grow_to;          // resize by number
        const char* text;     // then resize by text
        int expected;
    } cases[] = {
        {5, 8, "", 8},     {5, -8, "", 8},     {-5, 8, "", -8},   {-5, -3, "", -5},
        {5, 3, "abcdefg", 7}, {-5, 0, "abcdefg", -7}, {-9, 0, "abc", -9}, {0, 0, "abcd", 4},
    };
    for (const auto& c : cases) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "T", 1, 1, c.width);
        resize_disp_rec(&r, c.grow_to);
        resize_disp_rec(&r, c.text);
        EXPECT_EQ(r.width, c.expected) << c.width << " " << c.grow_to << " " << c.text;
    }

    // The repeated unit is the whole separator, so ab at width -3 gives six characters; width 0
    // still prints it once.
    const struct {
        int width;
        const char* sep;
        const char* out;
    } seps[] = {{0, "-", "-"}, {1, "-", "-"}, {-1, "=", "="}, {4, "-", "----"}, {-3, "ab", "ababab"}};
    for (const auto& s : seps) {
        DISPLAY_RECORD r;
        set_disp_rec(&r, "T", 1, 1, s.width);
        string buf("x");
        print_separator(buf, &r, s.sep);
        EXPECT_STREQ(buf.data(), s.out) << s.width;
    }
}

TEST(CommandLineCheck, FirstNonZeroOverEveryArgument) {
    char prog[] = "qvtest";
    char good[] = "-h";
    char bad[] = "caf\xc3\xa9";
    char name[] = "qvtest";
    char* all_good[] = {prog, good, nullptr};
    char* with_bad[] = {prog, good, bad, nullptr};
    char* bad_name[] = {bad, good, nullptr};
    EXPECT_EQ(NLS_CommandLineCheck(2, all_good, name), 0);
    EXPECT_NE(NLS_CommandLineCheck(3, with_bad, name), 0);
    EXPECT_NE(NLS_CommandLineCheck(2, bad_name, name), 0);
    // With a count of 0 the bad word in the array must not be looked at.
    EXPECT_EQ(NLS_CommandLineCheck(0, with_bad, name), 0);
}

}  // namespace
