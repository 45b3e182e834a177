// Configuration files: keywords, comments, malformed lines, keyword tables,
// typed values and $(NAME) expansion.
#include <gtest/gtest.h>

#include <string>

#include "thread/tests/LogCapture.h"
#include "TempDir.h"
#include "config/parser/ConfigParser.h"

namespace {

// The parser is built on the tree, so tree has to stay declared first: members are constructed in
// that order.
struct Reader {
    ConfigTree tree;
    ConfigParser parser{tree};
    // finish() runs whatever readConfigFile returned, and the code handed back is the file's
    // alone: what finish() drops or reports shows in the tree and the diagnostics, not in rc.
    int read(const std::string& path) {
        int rc = parser.readConfigFile(path.c_str());
        parser.finish();
        return rc;
    }
    ConfigDiagnostics& diag() { return parser.diagnostics(); }
};

TEST(ConfigFile, KeywordsCommentsAndRedefinitions) {
    TempDir d;
    std::string f = d.write("Quarv_config",
                            "# the cluster\n"
                            "\n"
                            "MASTER = /usr/sbin/Quarv_master\n"
                            "   # indented comment\n"
                            "quarv_admin=alice   bob\n"
                            "EMPTY =\n"
                            "FILTER = a = b\r\n"
                            "Master = /opt/Quarv_master\n");
    Reader r;
    ASSERT_EQ(r.read(f), 0);
    EXPECT_TRUE(r.diag().empty());

    // Later definitions win but keep the first place; names ignore case.
    ASSERT_EQ(r.tree.keywords().size(), 4u);
    EXPECT_EQ(r.tree.keywords()[0].key, "Master");
    EXPECT_EQ(r.tree.getString("MASTER"), "/opt/Quarv_master");
    const ConfigEntry* m = r.tree.keyword("master");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->file, f.c_str());
    EXPECT_EQ(m->line, 8);

    auto admins = r.tree.getList("QUARV_ADMIN");
    ASSERT_EQ(admins.size(), 2u);
    EXPECT_EQ(admins[1], "bob");
    EXPECT_TRUE(r.tree.has("EMPTY"));
    // An empty value is still a definition, so the default is not used here, as it is for ABSENT
    // below.
    EXPECT_EQ(r.tree.getString("EMPTY", "dflt"), "");
    EXPECT_EQ(r.tree.getString("FILTER"), "a = b");  // the first "=" splits; CR dropped
    EXPECT_EQ(r.tree.getString("ABSENT", "dflt"), "dflt");
}

TEST(ConfigFile, MalformedLinesAreReportedWithFileAndLineAndTheRestIsRead) {
    TempDir d;
    std::string f = d.write("cfg",
                            "A = 1\n"
                            "no equals sign here\n"
                            "= value without keyword\n"
                            "two words = x\n"
                            "node1: type = machine\n"
                            "B = 2\n");
    LogCapture log(D_ALWAYS);
    Reader r;
    // A malformed line does not fail the reading; it only adds a report.
    ASSERT_EQ(r.read(f), 0);
    for (int line : {2, 3, 4, 5}) EXPECT_TRUE(r.diag().has(f.c_str(), line, "malformed line")) << line;
    EXPECT_EQ(r.diag().count(), 4);
    EXPECT_EQ(r.tree.getInt("A", 0), 1);
    EXPECT_EQ(r.tree.getInt("B", 0), 2);
    // The report reaches the log with the place in front.
    EXPECT_NE(log.take().find(f + ":3: malformed line: = value without keyword"), std::string::npos);
}

// The parser is given the address of this table, which at namespace scope outlives each Reader.
const KeywordTable keywords{
    {"RESTARTS_PER_HOUR", CV_INT}, {"ENERGY_LIMIT", CV_DOUBLE}, {"PROCESS_TRACKING", CV_BOOL},
    {"MAX_LOG", CV_LONG},          {"QUARV_ADMIN", CV_LIST},    {"LOG", CV_STRING},
};

TEST(ConfigFile, UnknownKeywordsAndWrongTypesAreReportedAndDropped) {
    TempDir d;
    std::string f = d.write("cfg",
                            "RESTARTS_PER_HOUR = 12\n"
                            "ENERGY_LIMIT = 2.5\n"
                            "PROCESS_TRACKING = maybe\n"
                            "MAX_LOG = 9000000000\n"
                            "NOT_A_KEYWORD = 1\n"
                            "ADMIN_FILE = \n"
                            "restarts_per_hour = lots\n");
    Reader r;
    r.parser.setKeywords(&keywords);
    ASSERT_EQ(r.read(f), 0);
    EXPECT_TRUE(r.diag().has(f.c_str(), 5, "NOT_A_KEYWORD is not known"));
    EXPECT_FALSE(r.tree.has("NOT_A_KEYWORD"));
    EXPECT_TRUE(r.tree.has("ADMIN_FILE"));  // always known
    EXPECT_TRUE(r.diag().has(f.c_str(), 3, "is not true or false"));
    EXPECT_TRUE(r.diag().has(f.c_str(), 7, "is not an integer"));
    EXPECT_EQ(r.diag().count(), 3);
    // A dropped value leaves the caller's default, not an earlier definition.
    EXPECT_EQ(r.tree.getInt("RESTARTS_PER_HOUR", 6), 6);
    // With true as the default, a "maybe" read as false would show.
    EXPECT_TRUE(r.tree.getBool("PROCESS_TRACKING", true));
    EXPECT_DOUBLE_EQ(r.tree.getDouble("ENERGY_LIMIT", 0), 2.5);
    EXPECT_EQ(r.tree.getLong("MAX_LOG", 0), 9000000000LL);
}

TEST(ConfigFile, WithoutATableEveryKeywordIsKeptAndAccessorsFallBack) {
    TempDir d;
    std::string f = d.write("cfg", "ANYTHING = abc\n");
    Reader r;
    ASSERT_EQ(r.read(f), 0);
    EXPECT_TRUE(r.diag().empty());
    EXPECT_EQ(r.tree.getString("ANYTHING"), "abc");
    // With no table the type is not checked while reading. The conversion fails in the accessor,
    // which answers the default and reports nothing.
    EXPECT_EQ(r.tree.getInt("ANYTHING", -1), -1);
}

struct ExpansionCase {
    const char* name;
    const char* text;      // the configuration file
    const char* key;       // the keyword looked at
    const char* expected;  // its value; null when it must be dropped
    const char* report;    // a text the reports must hold; null for none at all
};

TEST(ConfigFile, Expansion) {
    // In "forward and chained", A takes B twice, once as $(b), and B takes C from the line below
    // it, which gives "z-z". An undefined name becomes empty text and is reported, but the keyword
    // stays. A "$(" that is unclosed, or that holds nothing or a blank, is plain text and gives no
    // report.
    const ExpansionCase cases[] = {
        {"simple", "A = /x\nB = $(A)/y\n", "B", "/x/y", nullptr},
        {"forward and chained", "A = $(B)-$(b)\nB = $(C)\nC = z\n", "A", "z-z", nullptr},
        {"macro of the host", "LOG = $(tilde)/log\n", "LOG", "/home/q/log", nullptr},
        {"keyword before macro", "tilde = /mine\nLOG = $(tilde)/log\n", "LOG", "/mine/log", nullptr},
        {"undefined", "X = $(nothing)/y\n", "X", "/y", "$(nothing) in keyword X names nothing"},
        {"not references", "X = $( $() $(a b) $5 $(\n", "X", "$( $() $(a b) $5 $(", nullptr},
        {"self", "A = $(A)x\n", "A", nullptr, "does not end"},
        {"cycle", "A = $(B)\nB = $(A)\n", "B", nullptr, "does not end"},
    };
    for (const ExpansionCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string f = d.write("cfg", c.text);
        Reader r;
        // The macro is in place before the reading, as finish() ends it. It is defined in capitals
        // and used as $(tilde), so macro names ignore case as well.
        r.tree.defineMacro("TILDE", "/home/q");
        ASSERT_EQ(r.read(f), 0);
        if (c.expected) {
            // The default "dropped" tells a keyword that is gone from one whose value is empty.
            EXPECT_EQ(r.tree.getString(c.key, "dropped"), c.expected);
        } else {
            EXPECT_FALSE(r.tree.has(c.key));
        }
        if (c.report) {
            bool found = false;
            for (const auto& i : r.diag().items()) found |= i.text.find(c.report) >= 0 && i.file == f.c_str();
            EXPECT_TRUE(found);
        } else {
            EXPECT_TRUE(r.diag().empty());
        }
    }
}

// A value that follows n nested references.
std::string chain(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "K" + std::to_string(i) + " = $(K" + std::to_string(i + 1) + ")\n";
    return text + "K" + std::to_string(n) + " = end\n";
}

TEST(ConfigFile, ExpansionDepthIsBounded) {
    TempDir d;
    Reader ok;
    ASSERT_EQ(ok.read(d.write("deep", chain(ConfigTree::MAX_EXPANSION_DEPTH))), 0);
    EXPECT_EQ(ok.tree.getString("K0"), "end");
    EXPECT_TRUE(ok.diag().empty());

    Reader tooDeep;
    std::string f = d.write("deeper", chain(ConfigTree::MAX_EXPANSION_DEPTH + 1));
    ASSERT_EQ(tooDeep.read(f), 0);
    EXPECT_FALSE(tooDeep.tree.has("K0"));
    EXPECT_EQ(tooDeep.tree.getString("K1"), "end");
    EXPECT_TRUE(tooDeep.diag().has(f.c_str(), 1, "does not end"));
    EXPECT_EQ(tooDeep.diag().count(), 1);
}

TEST(ConfigFile, ExpansionThatFansOutIsBounded) {
    // Each level doubles ten times over: far beyond any limit if followed.
    std::string text = "X0 = \n";
    // X0 is empty, but the nine blanks between ten references remain. Followed in full, X1 would
    // hold 9 characters, X2 99, X3 999 and X8 99,999,999.
    for (int i = 1; i <= 8; ++i) {
        text += "X" + std::to_string(i) + " =";
        for (int j = 0; j < 10; ++j) text += " $(X" + std::to_string(i - 1) + ")";
        text += "\n";
    }
    TempDir d;
    std::string f = d.write("cfg", text);
    Reader r;
    ASSERT_EQ(r.read(f), 0);
    EXPECT_FALSE(r.tree.has("X8"));
    EXPECT_TRUE(r.diag().has(f.c_str(), 9, "grows beyond"));
    // The limit must leave room for a modest fan-out such as X3.
    EXPECT_TRUE(r.tree.has("X3"));
}

TEST(ConfigFile, ExpandableValuesAreKeptAsWrittenApartFromTheOthers) {
    TempDir d;
    std::string f = d.write("cfg", "HOSTLOG = /var/log/$(host)\nBIN = /usr/bin\nPLAIN = $5\n");
    Reader r;
    r.tree.defineMacro("host", "node7");
    ASSERT_EQ(r.read(f), 0);
    auto exp = r.tree.expandableKeywords();
    // PLAIN belongs here in spite of its "$", because $5 is not a reference.
    auto plain = r.tree.nonExpandableKeywords();
    ASSERT_EQ(exp.size(), 1u);
    EXPECT_EQ(exp[0]->key, "HOSTLOG");
    EXPECT_EQ(exp[0]->raw, "/var/log/$(host)");
    EXPECT_EQ(exp[0]->value, "/var/log/node7");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0]->key, "BIN");
    EXPECT_EQ(plain[1]->key, "PLAIN");

    // Handed to another reader unexpanded, the value takes that reader's host.
    Reader other;
    other.tree.defineMacro("host", "node8");
    // The entry handed over still carries the value made for node7. finish() has to work from raw
    // again, and does so here with no file read at all.
    for (const ConfigEntry* e : exp) other.tree.setKeyword(*e);
    other.parser.finish();
    EXPECT_EQ(other.tree.getString("HOSTLOG"), "/var/log/node8");
}

TEST(ConfigFile, UnreadableFilesFailTheReading) {
    TempDir d;
    // The second path is a directory. Linux lets one be opened for reading and fails only the read
    // itself, so checking the open is not enough.
    for (const std::string& path : {d.file("missing"), d.path()}) {
        SCOPED_TRACE(path);
        ConfigTree tree;
        ConfigParser p(tree);
        EXPECT_EQ(p.readConfigFile(path.c_str()), -1);
        EXPECT_TRUE(p.diagnostics().has(path.c_str(), 0, "cannot read the configuration file"));
    }
}

}  // namespace
