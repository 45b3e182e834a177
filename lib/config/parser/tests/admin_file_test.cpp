// Administration files: stanzas, "default" stanzas, ADMIN_FILE and the
// bad input of stanza files.
#include <gtest/gtest.h>

#include <string>

#include "TempDir.h"
#include "config/parser/ConfigParser.h"
#include "config/parser/MasterConfigData.h"

namespace {

const char* const adminText =
    "# machines\n"
    "default: type = machine\n"
    "         max_jobs = 4\n"
    "         alias = none\n"
    "node1: type = machine\n"
    "       central_manager = true\n"
    "\n"
    "node2:\n"
    "       type = machine\n"
    "       max_jobs = 8\n"
    "small: type = class\n"
    "       max_processors = 2\n"
    "default: type = class\n"
    "       wall_clock_limit = 10\n"
    "alice: type = user\n"
    "       default_class = small\n"
    "admins: type = group\n"
    "north: type = region\n"
    "       region_mgr_list = node1\n"
    "frame1: type = machine_group\n"
    "qv_cluster: type = cluster\n";

TEST(AdminFile, StanzasWithTheirDefaults) {
    TempDir d;
    std::string a = d.write("Quarv_admin", adminText);
    ConfigTree tree;
    ConfigParser p(tree);
    ASSERT_EQ(p.readAdminFile(a.c_str()), 0);
    p.finish();
    EXPECT_TRUE(p.diagnostics().empty());

    auto machines = tree.stanzas(STANZA_MACHINE);
    ASSERT_EQ(machines.size(), 2u);  // "default" is not among them
    EXPECT_EQ(machines[0]->label(), "node1");
    EXPECT_EQ(machines[1]->label(), "node2");
    // The line of the label, not of the stanza's first key.
    EXPECT_EQ(machines[0]->line(), 5);
    EXPECT_EQ(machines[0]->file(), a.c_str());

    // Own key, then the default stanza's, then the caller's default.
    EXPECT_EQ(machines[0]->getInt("max_jobs", -1), 4);
    EXPECT_EQ(machines[1]->getInt("max_jobs", -1), 8);
    EXPECT_TRUE(machines[0]->getBool("central_manager", false));
    // Neither node2 nor the machine default sets central_manager, so the caller's false comes
    // back.
    EXPECT_FALSE(machines[1]->getBool("central_manager", false));
    EXPECT_EQ(machines[1]->getString("alias"), "none");
    EXPECT_EQ(machines[1]->getString("absent", "dflt"), "dflt");
    const ConfigEntry* jobs = machines[1]->find("MAX_JOBS");
    ASSERT_NE(jobs, nullptr);
    // The entry keeps its own line, counted from 1 with the comment and the blank line included.
    EXPECT_EQ(jobs->line, 10);

    // A default stanza written after the others still serves them.
    const ConfigStanza* small = tree.stanza(STANZA_CLASS, "small");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->getInt("wall_clock_limit", 0), 10);
    EXPECT_EQ(small->defaults(), tree.defaultStanza(STANZA_CLASS));
    // A default stanza has no defaults itself, so a lookup ends after one step.
    EXPECT_EQ(tree.defaultStanza(STANZA_CLASS)->defaults(), nullptr);

    // Machines are found by any spelling of their host name; others exactly.
    EXPECT_EQ(tree.stanza(STANZA_MACHINE, "NODE1.example.com"), machines[0]);
    EXPECT_EQ(tree.stanza(STANZA_CLASS, "Small"), nullptr);
    for (StanzaType t : {STANZA_USER, STANZA_GROUP, STANZA_REGION, STANZA_MACHINE_GROUP, STANZA_CLUSTER})
        EXPECT_EQ(tree.stanzas(t).size(), 1u) << ConfigStanza::typeName(t);
    // at() throws on an empty list, which fails the test instead of reading past the end.
    EXPECT_EQ(tree.stanza(STANZA_REGION, "north")->getList("region_mgr_list").at(0), "node1");
}

// One malformed input and the single report it must cause.
struct BadCase {
    const char* name;
    const char* text;
    int line;            // where the report must point
    const char* report;  // what it must say
};

TEST(AdminFile, BadInputIsReportedAndTheRestIsRead) {
    // A type problem is reported where it shows: an unknown type on the line that names it (3 when
    // it is in the body), a missing one on the label line.
    const BadCase cases[] = {
        {"unknown type", "x: type = printer\n   a = 1\n", 1, "unknown type printer"},
        {"type given in the body", "x:\n  a = 1\n  type = printer\n", 3, "unknown type printer"},
        {"no type", "x:\n   a = 1\n", 1, "has no type"},
        {"outside any stanza", "a = 1\n", 1, "outside any stanza"},
        {"bad label", "two words: type = machine\n   max_jobs = 1\n", 1, "malformed stanza label"},
        {"no key on the label line", "x: just words\n  type = user\n", 1, "malformed line"},
        {"body line without =", "x: type = user\n   just words\n", 2, "malformed line"},
        {"empty key", "x: type = user\n   = 3\n", 2, "malformed line"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // Each text ends with a newline, so the good stanza starts on a line of its own. It
        // follows the bad input to show that the reader recovers.
        std::string a = d.write("admin", std::string(c.text) + "good: type = machine\n  max_jobs = 3\n");
        ConfigTree tree;
        ConfigParser p(tree);
        ASSERT_EQ(p.readAdminFile(a.c_str()), 0);
        p.finish();
        EXPECT_TRUE(p.diagnostics().has(a.c_str(), c.line, c.report));
        // Exactly one report: after the malformed label "two words", its body line max_jobs = 1
        // must not be reported as well, for instance as standing outside any stanza.
        EXPECT_EQ(p.diagnostics().count(), 1);
        const ConfigStanza* good = tree.stanza(STANZA_MACHINE, "good");
        ASSERT_NE(good, nullptr);
        EXPECT_EQ(good->getInt("max_jobs", 0), 3);
        // The stanza with the malformed label leaves no machine behind, though its type was valid.
        EXPECT_EQ(tree.stanzas(STANZA_MACHINE).size(), 1u);
    }
}

TEST(AdminFile, AStanzaDefinedAgainIsMergedAndReported) {
    TempDir d;
    std::string a = d.write("admin",
                            "node1: type = machine\n  max_jobs = 1\n  alias = n1\n"
                            "Node1.example.com: type = machine\n  max_jobs = 2\n");
    ConfigTree tree;
    ConfigParser p(tree);
    ASSERT_EQ(p.readAdminFile(a.c_str()), 0);
    p.finish();
    EXPECT_TRUE(p.diagnostics().has(a.c_str(), 4, "defined again"));
    auto machines = tree.stanzas(STANZA_MACHINE);
    ASSERT_EQ(machines.size(), 1u);
    // The later stanza wins key by key: max_jobs goes from 1 to 2, while alias, which it does not
    // give, stays "n1".
    EXPECT_EQ(machines[0]->getInt("max_jobs", 0), 2);
    EXPECT_EQ(machines[0]->getString("alias"), "n1");
}

TEST(AdminFile, StanzaKeyTablesCheckKeysAndTypes) {
    // Passed to the parser by address, so it is declared first and outlives it.
    const KeywordTable machineKeys{{"max_jobs", CV_INT}, {"central_manager", CV_BOOL}};
    TempDir d;
    std::string a = d.write("admin",
                            "default: type = machine\n  max_jobs = 5\n"
                            "node1: type = machine\n  max_jobs = many\n  colour = blue\n  central_manager = TRUE\n"
                            "small: type = class\n  colour = red\n");
    ConfigTree tree;
    ConfigParser p(tree);
    p.setStanzaKeywords(STANZA_MACHINE, &machineKeys);
    ASSERT_EQ(p.readAdminFile(a.c_str()), 0);
    p.finish();
    EXPECT_TRUE(p.diagnostics().has(a.c_str(), 4, "is not an integer"));
    EXPECT_TRUE(p.diagnostics().has(a.c_str(), 5, "colour is not known in a machine stanza"));
    EXPECT_EQ(p.diagnostics().count(), 2);  // classes have no table: anything goes
    const ConfigStanza* n = tree.stanza(STANZA_MACHINE, "node1");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->getInt("max_jobs", 0), 5);  // the bad value is dropped, the default stanza's shows
    EXPECT_FALSE(n->has("colour"));
    EXPECT_TRUE(n->getBool("central_manager", false));
    EXPECT_EQ(tree.stanza(STANZA_CLASS, "small")->getString("colour"), "red");
}

TEST(AdminFile, StanzaValuesExpandGlobalKeywords) {
    TempDir d;
    std::string a = d.write("admin", "node1: type = machine\n  spool = $(SPOOL_ROOT)/$(host)\n");
    std::string c = d.write("cfg", "SPOOL_ROOT = /var/spool\nADMIN_FILE = admin\n");
    ConfigTree tree;
    // No keyword is called host, so $(host) falls to this macro.
    tree.defineMacro("host", "node1");
    ConfigParser p(tree);
    // The configuration file has to be read first: it gives ADMIN_FILE, which readAdminFiles()
    // needs, and SPOOL_ROOT, which the stanza refers to.
    ASSERT_EQ(p.readConfigFile(c.c_str()), 0);
    ASSERT_EQ(p.readAdminFiles(), 0);
    p.finish();
    EXPECT_TRUE(p.diagnostics().empty());
    const ConfigEntry* e = tree.stanza(STANZA_MACHINE, "node1")->find("spool");
    // $(SPOOL_ROOT) gives "/var/spool" and $(host) gives "node1"; raw keeps the text as written,
    // so it can be handed on unexpanded.
    EXPECT_EQ(e->value, "/var/spool/node1");
    EXPECT_EQ(e->raw, "$(SPOOL_ROOT)/$(host)");
}

TEST(AdminFile, AdminFilesAreNamedRelativeToTheirConfigurationFile) {
    TempDir d;
    d.write("etc/machines", "node1: type = machine\n");
    d.write("classes", "small: type = class\n");
    // "machines" is relative and must be found in etc, beside the configuration file, not in the
    // working directory. $(CLASSES) expands to an absolute path, which is used as it is. The comma
    // separates the two names.
    std::string c = d.write("etc/Quarv_config", "CLASSES = " + d.path() + "/classes\n"
                                                "ADMIN_FILE = machines, $(CLASSES)\n");
    // The record is filled by hand, with just the flag and the file this reading needs, so the
    // test does not depend on the node's own master file.
    MasterConfigData m;
    m._flags = MasterConfigData::SOURCE_IS_FILES;
    m.config_file = c.c_str();
    ConfigTree tree;
    ConfigParser p(tree);
    // readFiles() covers the whole sequence that other tests here spell out step by step; the
    // stanzas are looked up without a separate finish().
    ASSERT_EQ(p.readFiles(m), 0);
    EXPECT_TRUE(p.diagnostics().empty());
    EXPECT_NE(tree.stanza(STANZA_MACHINE, "node1"), nullptr);
    EXPECT_NE(tree.stanza(STANZA_CLASS, "small"), nullptr);
}

TEST(AdminFile, AMissingFileFailsTheWholeReading) {
    TempDir d;
    // The second file exists and is well formed, yet the missing first one makes the result -1.
    std::string c = d.write("cfg", "ADMIN_FILE = nowhere another\n");
    d.write("another", "x: type = user\n");
    MasterConfigData m;
    m._flags = MasterConfigData::SOURCE_IS_FILES;
    m.config_file = c.c_str();
    ConfigTree tree;
    ConfigParser p(tree);
    EXPECT_EQ(p.readFiles(m), -1);
    EXPECT_TRUE(p.diagnostics().has(d.file("nowhere").c_str(), 0, "cannot read the administration file"));

    // With a database as the only source there is no file to read. That is a failure too, reported
    // under the name of the master configuration file.
    MasterConfigData database;
    database._flags = MasterConfigData::SOURCE_IS_DB;
    database.master_config_file = "/etc/Quarv.cfg";
    // A second parser, so that the reports checked below come from this reading alone.
    ConfigParser q(tree);
    EXPECT_EQ(q.readFiles(database), -1);
    EXPECT_TRUE(q.diagnostics().has("/etc/Quarv.cfg", 0, "no configuration file"));
}

}  // namespace
