// The pieces of qvrconfig on their own: the "-c" word conversion, the
// topology conversion, the master file's commenting, the y/n answers and
// the catalog.
#include <gtest/gtest.h>
#include <nl_types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "commands/qvrconfig/Qvrconfig.h"
#include "commands/qvrconfig/QvrconfigMessages.h"

namespace {

// A file that cannot be opened reads as an empty string, just like an empty file, so the tests
// create a file before they expect it to stay empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One command line and what it must convert to. The items are compared only when ok is true;
// otherwise a null list is expected.
struct ConvertCase {
    std::vector<std::string> words;
    bool ok;
    std::vector<std::string> items;
};

// An "=" that is part of ">=", "<=", "!=" or "==" does not begin a keyword, and words without a
// keyword of their own join the value before them with a blank. So "req=Memory", ">=", "100",
// "x=y" gives the two items "req=Memory >= 100" and "x=y". In "a=b=c" the second "=" makes b a
// keyword, which leaves a with an empty value.
TEST(StringsConvert, WordsIntoKeywordItems) {
    const ConvertCase cases[] = {
        {{"a=1", "b=two", "words"}, true, {"a=1", "b=two words"}},
        {{"req=Memory>=100"}, true, {"req=Memory>=100"}},
        {{"req=Memory", ">=", "100", "x=y"}, true, {"req=Memory >= 100", "x=y"}},
        {{"a=b=c"}, true, {"a=", "b=c"}},
        {{"a=1", "b=c!=d", "e=f<=g"}, true, {"a=1", "b=c!=d", "e=f<=g"}},
        {{"a="}, true, {"a="}},
        {{"=a"}, false, {}},
        {{"a=="}, false, {}},
        {{"kw"}, false, {}},  // the steps leave "kw" a value no keyword claims
        {{"a!=b"}, false, {}},
        {{"x=1", "kw"}, true, {"x=1 kw"}},
        {{"kw", "x=1"}, false, {}},
        {{"a=b", "==c"}, true, {"a=b ==c"}},  // an operator belongs to the value before it
    };
    for (const ConvertCase& c : cases) {
        std::string shown;
        for (const std::string& w : c.words) shown += "[" + w + "]";
        SCOPED_TRACE(shown);
        // The function takes writable strings, so it gets pointers into a copy of the constant
        // table. The copy must not change its size once argv points into it.
        std::vector<std::string> copy(c.words);
        std::vector<char*> argv;
        for (std::string& w : copy) argv.push_back(w.data());
        argv.push_back(nullptr);
        char** items = strings_convert(argv.data(), "=");
        if (!c.ok) {
            // EXPECT rather than ASSERT lets the loop go on, so a list returned by mistake is
            // still released.
            EXPECT_EQ(items, nullptr);
            FreeStrings(items);
            continue;
        }
        // This one has to end the test, because the loop below follows the pointer up to its
        // closing null.
        ASSERT_NE(items, nullptr);
        std::vector<std::string> got;
        for (char** i = items; *i != nullptr; ++i) got.emplace_back(*i);
        EXPECT_EQ(got, c.items);
        FreeStrings(items);
    }
    // A vector without words and a missing vector both give null, the same answer as words that do
    // not convert.
    char* none[] = {nullptr};
    EXPECT_EQ(strings_convert(none, "="), nullptr);
    EXPECT_EQ(strings_convert(nullptr, "="), nullptr);
}

// Gives each test a directory of its own, so files of the same name in two tests cannot meet.
class Topology : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, which is why the template is an array and
        // not a pointer to a literal.
        char t[] = "/tmp/qvrconfig-topo-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The temporary stream is closed at the end of its statement, so the text is in the file
    // before the path is handed to the code under test.
    std::string write(const std::string& name, const std::string& text) {
        const std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    std::string dir;
};

// Stanza names match in either case, and text after the colon belongs to the stanza's body, hence
// the leading blank in " ARCH = x86". The lines of "other:" are dropped up to the next stanza that
// is known. The ADMIN_FILE line comes last in the configuration, after the qv-setup text.
TEST_F(Topology, ConfigAndRegionsStanzasEndWithTheAdministrationFile) {
    const std::string topo = write("topo",
                                   "# a topology\n"
                                   "qv-config: ARCH = x86\n"
                                   "MACHINE_GROUPS = g1\n"
                                   "\n"
                                   "other: skipped\n"
                                   "SKIPPED = 1\n"
                                   "QV-Regions: r1\n"
                                   "  region_mgr_list = h1\n"
                                   "qv-setup:\n"
                                   "LOG = /var/log\n");
    const std::string cfg = write("cfg", ""), admin = write("admin", "old admin\n");
    // The count is 2 although three stanzas are written: qv-config and QV-Regions count, qv-setup
    // does not.
    EXPECT_EQ(gen_tmp_configs(topo.c_str(), cfg.c_str(), admin.c_str()), 2);
    const std::string expect_cfg = "# Automatically generated from stanza qv-config of file " + topo +
                                   ".\n# qv-config:\n ARCH = x86\nMACHINE_GROUPS = g1\n\n"
                                   "# Automatically generated from stanza qv-setup of file " + topo +
                                   ".\n# qv-setup:\nLOG = /var/log\nADMIN_FILE = " + admin + "\n";
    EXPECT_EQ(readFile(cfg), expect_cfg);
    // The administration file is appended to: its old line stays in front, and the stanza header
    // is kept uncommented with the spelling it had in the topology file.
    EXPECT_EQ(readFile(admin), "old admin\n\n# Automatically generated from stanza QV-Regions of file " + topo +
                                   ".\nQV-Regions:  r1\n  region_mgr_list = h1\n");
}

// One "qv-regions" stanza alone still names the administration file, or its
// regions would be lost.
TEST_F(Topology, RegionsAloneStillNameTheAdministrationFile) {
    const std::string topo = write("topo", "qv-regions: r1\nregion_mgr_list = h1\n");
    const std::string cfg = write("cfg", ""), admin = write("admin", "");
    EXPECT_EQ(gen_tmp_configs(topo.c_str(), cfg.c_str(), admin.c_str()), 1);
    EXPECT_EQ(readFile(cfg), "ADMIN_FILE = " + admin + "\n");
}

TEST_F(Topology, NothingUsableCountsNothing) {
    const std::string cfg = write("cfg", ""), admin = write("admin", "");
    // A topology file that does not exist is answered with 0, the same as one without a counted
    // stanza.
    EXPECT_EQ(gen_tmp_configs((dir + "/missing").c_str(), cfg.c_str(), admin.c_str()), 0);
    // A qv-setup stanza is written but not counted.
    const std::string topo = write("topo", "# qv-config: commented\nqv-setup: A = 1\nother: x\n");
    EXPECT_EQ(gen_tmp_configs(topo.c_str(), cfg.c_str(), admin.c_str()), 0);
    EXPECT_EQ(readFile(cfg), "# Automatically generated from stanza qv-setup of file " + topo +
                                 ".\n# qv-setup:\n A = 1\n");
    EXPECT_EQ(readFile(admin), "");
    // An administration file that cannot be opened ends the conversion.
    const std::string regions = write("regions", "qv-config: A = 1\nqv-regions: r1\n");
    const std::string cfg2 = write("cfg2", "");
    // The qv-config stanza stands before the regions, yet neither the count nor the configuration
    // file keeps a trace of it.
    EXPECT_EQ(gen_tmp_configs(regions.c_str(), cfg2.c_str(), (dir + "/no/such/admin").c_str()), 0);
    EXPECT_EQ(readFile(cfg2), "");
}

// The word matches the start of a line's first word in either case, so "QuarvDBX" is commented out
// along with "QuarvDB". A longer name that has to survive is given as the exception, as
// QuarvConfigShmKey is for "quarvconfig". The "#" goes into the first column, before any
// indentation. Lines that are already comments or are blank stay as they are, and a last line
// without a newline does not gain one.
TEST(MasterFile, CommentingOut) {
    struct Case {
        const char* text;
        const char* word;
        const char* except;
        const char* out;
    } const cases[] = {
        {"QuarvUserid = quarv\nQuarvDB = old\n  quarvdb = x\n# QuarvDB = c\n\nQuarvDBX\n", "quarvdb", nullptr,
         "QuarvUserid = quarv\n#QuarvDB = old\n#  quarvdb = x\n# QuarvDB = c\n\n#QuarvDBX\n"},
        {"QuarvConfig = /c\nQuarvConfigShmKey = 5\nQUARVCONFIG=/d", "quarvconfig", "quarvconfigshmkey",
         "#QuarvConfig = /c\nQuarvConfigShmKey = 5\n#QUARVCONFIG=/d"},
        {"", "quarvdb", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(comment_out_lines(c.text, c.word, c.except), c.out);
    }
}

// A line that begins with neither y nor n is passed over and the next one is read: "maybe", an
// empty line and "y" give 'y'. When the input ends first, as after "what", the answer is 'n'. The
// result is lower case whatever was typed.
TEST(Answers, FirstCharacterOfALineAndTheEndIsNo) {
    struct Case {
        const char* input;
        char answer;
    } const cases[] = {
        {"y\n", 'y'},      {"Yes please\n", 'y'}, {"N\n", 'n'},      {"maybe\n\ny\n", 'y'},
        {"", 'n'},         {"what\n", 'n'},       {"y", 'y'},        {"\n\n", 'n'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string copy(c.input);
        FILE* in = fmemopen(copy.data(), copy.size(), "r");
        // fmemopen may refuse a buffer of length zero, so the empty case reads a device that is at
        // its end at once.
        if (copy.empty()) in = std::fopen("/dev/null", "r");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(ask_yes_no(in), c.answer);
        std::fclose(in);
    }
}

// Compares the texts compiled into the program with those of the built catalog, so a change to one
// without the other fails here.
TEST(QvrconfigMessages, CatalogHoldsEveryDefaultText) {
    const char* system_catalog = std::getenv("QV_CATALOG");
    ASSERT_NE(system_catalog, nullptr) << "the test runs with QV_CATALOG naming the built catalog";
    // qvrconfig's own catalog is built beside the system's.
    std::string path(system_catalog);
    // A path "/b/x.cat" becomes "/b/quarv_resmgr.cat". Without a slash rfind gives npos, npos + 1
    // wraps to 0, and the bare file name is left.
    path = path.substr(0, path.rfind('/') + 1) + "quarv_resmgr.cat";
    nl_catd cd = catopen(path.c_str(), NL_CAT_LOCALE);
    // catopen reports failure with -1 cast to its handle type, not with null.
    ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1)) << path;
    for (const CmdMsg::Catalogued& m : QvrconfigMsg::All) {
        SCOPED_TRACE(std::to_string(m.set) + "/" + std::to_string(m.number));
        // catgets returns its last argument when the message is missing. Passing null makes the
        // gap visible; passing m.text would make the comparison succeed with an empty catalog.
        const char* text = catgets(cd, m.set, m.number, nullptr);
        ASSERT_NE(text, nullptr) << "missing from the catalog";
        EXPECT_STREQ(text, m.text);
    }
    catclose(cd);
}

}  // namespace
