// A schedd and a startd whose master configuration file names only the
// configuration database (SQLite): each starts from the segment the
// configurator writes from the database, neither reads the files, and no log
// shows the location file's password.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ScheddNode.h"
#include "StartdNode.h"
#include "config/QvConfig.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/tests/ProgramRun.h"
#include "fwork/RouteDaemon.h"
#include "testing/TestDataSource.h"

namespace {

using cfgtest::has;

// In the location file only: no daemon's log may show it.
const char* const Password = "Pw-51d0e2aa-daemons";

// The node's files loaded into a new database with qvrconfig -i, which
// points the master file at it; then the keyword changes are made in the
// database alone. The environment the node's programs need to reach it.
std::vector<std::string> loadDatabase(const std::string& root, const std::vector<std::string>& changes) {
    const TestDataSource db = TestDataSource::sqlite();
    EXPECT_TRUE(db.ok()) << db.why;
    const std::string cfgloc = root + "/etc/cfgloc";
    std::ofstream(cfgloc, std::ios::trunc) << "dsn = " << db.dsn << "\npassword = " << Password << "\n";
    chmod(cfgloc.c_str(), 0600);
    const std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/etc/Quarv.cfg", "QV_CFGLOC=" + cfgloc,
                                       "QV_SYSROOT=" + root + "/sys"};
    auto qvrconfig = [&](std::vector<std::string> args) {
        args.insert(args.begin(), QV_QVRCONFIG);
        const cfgtest::Result r = cfgtest::runAs(0, args, env, root, "");
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
    };
    qvrconfig({"-i", "-q", "-f", root + "/etc/Quarv_config"});
    for (const std::string& c : changes) qvrconfig({"-N", "-c", c});
    const std::string master = cfgtest::readFile(root + "/etc/Quarv.cfg");
    EXPECT_TRUE(has(master, "QuarvDB = " + db.dsn + "\n")) << master;
    EXPECT_FALSE(has(master, "\nQuarvConfig")) << master;
    return {"QV_CFGLOC=" + cfgloc};
}

std::string segmentLine(const std::string& master_file) {
    char line[96];
    std::snprintf(line, sizeof line, "The configuration was read from the shared memory segment 0x%08x.\n",
                  static_cast<unsigned>(QvConfig::generateShmKey(1, master_file.c_str())));
    return line;
}

const char* const FilesLine = "The configuration was read from the files.";

class DbDaemons : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "the daemons run the configurator only as root";
        ASSERT_TRUE(box.own_namespace);
    }
    // The node's files, its master file naming the configurator, and the
    // key of its segment for the sandbox to remove: the master file's path.
    template <class Node>
    std::string writeFiles(Node& node) {
        const std::string master_file = node.root + "/etc/Quarv.cfg";
        box.keys.insert(QvConfig::generateShmKey(1, master_file.c_str()));
        node.write("etc/Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + node.root +
                                        "/etc/Quarv_config\nQuarvCfgProgram = " QV_CONFIGURATOR "\n");
        node.write("etc/Quarv_config", node.config_text);
        node.write("etc/Quarv_admin", node.admin_text);
        return master_file;
    }
    shmtest::ShmSandbox box;
};

TEST_F(DbDaemons, TheScheddStartsFromTheDatabasesSegment) {
    ScheddNode node;
    node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
    node.cm.on(ScheddInfoTransaction, [](Exchange& x) { x.answer(0); });
    node.startManagers();
    node.config_text += "SCHEDD_INTERVAL = 300\nSCHEDD_DEBUG = 0x80000120020\n";
    const std::string master_file = writeFiles(node);
    node.extra_env = loadDatabase(node.root, {"SCHEDD_INTERVAL=77"});

    ASSERT_TRUE(node.startAndWait()) << ScheddNode::read(node.log());
    ASSERT_TRUE(node.waitFor(node.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 77.\n"))
        << ScheddNode::read(node.log());
    const std::string text = ScheddNode::read(node.log());
    EXPECT_TRUE(has(text, segmentLine(master_file))) << text;
    EXPECT_FALSE(has(text, FilesLine)) << text;
    EXPECT_EQ(node.stop(SIGTERM), 0) << ScheddNode::read(node.root + "/stderr");
    for (const char* file : {"/log/ScheddLog", "/stdout", "/stderr"})
        EXPECT_FALSE(has(ScheddNode::read(node.root + file), Password)) << file;
}

TEST_F(DbDaemons, TheStartdStartsFromTheDatabasesSegment) {
    StartdNode node;
    node.config_text += "STARTD_DEBUG = 0x20000\n";
    const std::string master_file = writeFiles(node);
    node.extra_env = loadDatabase(node.root, {});

    node.start({"-f", "-c", node.comm()});
    const std::string line = segmentLine(master_file);
    ASSERT_TRUE(node.waitFor(node.log(), line))
        << StartdNode::read(node.log()) << StartdNode::read(node.root + "/stderr");
    const std::string text = StartdNode::read(node.log());
    EXPECT_FALSE(has(text, FilesLine)) << text;
    EXPECT_EQ(node.stop(SIGTERM), 0) << StartdNode::read(node.root + "/stderr");
    for (const char* file : {"/log/StartdLog", "/stdout", "/stderr"})
        EXPECT_FALSE(has(StartdNode::read(node.root + file), Password)) << file;
}

}  // namespace
