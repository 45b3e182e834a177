// The option grammar as the commands rely on it, with the corners this
// parser settles, and the library calls the command frame makes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/common/CmdLibrary.h"
#include "api/common/QvGetOpt.h"
#include "api/common/tests/HostsFile.h"
#include "fwork/HostResolver.h"

namespace {

// Each option the parser delivers as "x" or "x[w1,w2]", blank-separated.
std::string parse(const char* optlist, std::vector<std::string> words) {
    words.insert(words.begin(), "cmd");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    QvGetOpt opts(static_cast<int>(words.size()), argv.data(), optlist);
    std::string out;
    char c = 0;
    while (opts.next(&c) != -1) {
        if (!out.empty()) out += ' ';
        out += c;
        char** l = opts.list();
        if (l) {
            out += '[';
            for (char** p = l; *p; ++p) out += std::string(p == l ? "" : ",") + *p;
            out += ']';
            EXPECT_EQ(opts.value().data(), std::string(l[0]));
        } else {
            EXPECT_TRUE(opts.value().empty());
        }
        opts.freelist(&l);
        EXPECT_EQ(l, nullptr);
    }
    return out;
}

TEST(QvGetOpt, GrammarAndCorners) {
    const struct {
        const char* optlist;
        std::vector<std::string> words;
        const char* delivered;
    } cases[] = {
        {"lW", {}, ""},
        {"lW", {"-l", "-W"}, "l W"},
        // Grouped flags.
        {"lW", {"-lW"}, "l W"},
        // A value word, given apart or joined to its letter.
        {"u:d", {"-u", "root", "-d"}, "u[root] d"},
        {"u:d", {"-uroot", "-d"}, "u[root] d"},
        {"du:", {"-duroot"}, "d u[root]"},
        // A ":" letter does not take an option word, nor a missing one.
        {"u:d", {"-u", "-d"}, "u d"},
        {"u:", {"-u"}, "u"},
        // After its one word, the next words follow no option.
        {"u:", {"-u", "a", "b"}, "u[a] @[b]"},
        // "^": the words up to the next "-" word.
        {"h^l", {"-h", "n1", "n2", "-l", "x"}, "h[n1,n2] l @[x]"},
        {"h^", {"-hn1", "n2"}, "h[n1,n2]"},
        {"h^", {"-h"}, "h"},
        // "!%": the category words that follow.
        {"X!%l", {"-X", "%a", "%b", "rest", "-l"}, "X[%a,%b] @[rest] l"},
        // Bare words, and a lone "-" among them.
        {"l", {"a", "-", "b", "-l"}, "@[a,-,b] l"},
        {"l", {"-"}, "@[-]"},
        // A letter outside the option string, alone and grouped.
        {"lW", {"-z"}, "?"},
        {"lW", {"-lzW"}, "l ? W"},
        {"lW", {"--"}, "?"},
        // "?" as an option of its own.
        {"?Hv", {"-?", "-v"}, "? v"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& w : c.words) line += w + " ";
        SCOPED_TRACE(std::string(c.optlist) + " | " + line);
        EXPECT_EQ(parse(c.optlist, c.words), c.delivered);
    }
}

TEST(QvGetOpt, LetterAsWrittenAndSkippingTheRestOfAWord) {
    std::vector<std::string> words = {"cmd", "-zvx", "-v"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    QvGetOpt opts(3, argv.data(), "v");
    char c = 0;
    ASSERT_EQ(opts.next(&c), 0);
    EXPECT_EQ(c, '?');
    EXPECT_EQ(opts.letter(), 'z');
    opts.skipWord();  // "vx" might be z's value: not read
    ASSERT_EQ(opts.next(&c), 0);
    EXPECT_EQ(c, 'v');
    EXPECT_EQ(opts.next(&c), -1);
}

TEST(QvGetOpt, AnInvalidOptionStringParsesNothing) {
    for (const char* bad : {":a", "a!", "a!x", "-a", "a%"}) {
        SCOPED_TRACE(bad);
        std::vector<std::string> words = {"cmd", "-a"};
        std::vector<char*> argv = {words[0].data(), words[1].data(), nullptr};
        QvGetOpt opts(2, argv.data(), bad);
        EXPECT_EQ(opts.check_valid_optlist(), -1);
        char c = 0;
        EXPECT_EQ(opts.next(&c), -1);
    }
}

class ProcIds : public ::testing::Test {
protected:
    void SetUp() override { HostResolver::setLocalName("here.dom"); }
    void TearDown() override { HostResolver::setLocalName(nullptr); }
};

TEST_F(ProcIds, ConvertToProcIdTable) {
    const struct {
        const char* word;
        bool ok;
        const char* host;
        int job;
        int step;
    } cases[] = {
        {"node1.12.3", true, "node1", 12, 3},
        {"node1.dom.org.12.3", true, "node1.dom.org", 12, 3},
        {"node1.12", true, "node1", 12, -1},
        {"node1.dom.12", true, "node1.dom", 12, -1},
        // Two all-digit words: job.step of the local host; one: a job.
        {"12.3", true, "here.dom", 12, 3},
        {"12", true, "here.dom", 12, -1},
        {"1.12.3", true, "1", 12, 3},
        {"10.0.0.1.7.0", true, "10.0.0.1", 7, 0},
        // Malformed.
        {"", false, "", 0, 0},
        {"node1", false, "", 0, 0},
        {"node1.x", false, "", 0, 0},
        {"node1.12.x", false, "", 0, 0},
        {"node1..12", false, "", 0, 0},
        {".12", false, "", 0, 0},
        {"node1.12.", false, "", 0, 0},
        {"node1.0", false, "", 0, 0},
        {"0.1", false, "", 0, 0},
        {"node1.-3", false, "", 0, 0},
        {"node1.99999999999", false, "", 0, 0},
        {"node1.12.99999999999", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        PROC_ID* id = ConvertToProcId(c.word);
        if (!c.ok) {
            EXPECT_EQ(id, nullptr);
            continue;
        }
        ASSERT_NE(id, nullptr);
        EXPECT_STREQ(id->from_host, c.host);
        EXPECT_EQ(id->cluster, c.job);
        EXPECT_EQ(id->proc, c.step);
    }
    EXPECT_EQ(ConvertToProcId(nullptr), nullptr);
}

TEST(CmdLibrary, AdjustHostNameThroughTheHostsFile) {
    HostsFile hosts("127.0.0.21 node21.cluster.dom node21\n");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"node21", "node21.cluster.dom"},
        {"node21.cluster.dom", "node21.cluster.dom"},
        {"127.0.0.21", "node21.cluster.dom"},
        // Not in the file: left as it is.
        {"stranger", "stranger"},
        {"127.0.0.99", "127.0.0.99"},
        {"", ""},
    };
    for (const auto& c : cases) {
        string name(c.in);
        EXPECT_STREQ(adjustHostName(name).data(), c.out) << c.in;
    }
}

TEST(CmdLibrary, UserAndArgumentCheck) {
    string name("before");
    ASSERT_EQ(getUserID(name), 0);
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(name.data(), pw->pw_name);

    const struct {
        const char* text;
        int rc;
    } cases[] = {
        {"plain-word_1.2@x", 0}, {"with blank ~", 0}, {"", 0},          {nullptr, 0},
        {"tab\there", 1},        {"new\nline", 1},    {"caf\xc3\xa9", 1}, {"del\x7f", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(nls_verify_string("cmd", c.text), c.rc) << (c.text ? c.text : "(null)");
}

}  // namespace
