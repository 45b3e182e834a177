// Quarv_schedd with the built configurator named in its master file: it
// starts from the segment the configurator writes, and its SIGHUP reread
// after a change of the configuration file finds the segment stale, runs
// the configurator and shows the new value.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ScheddNode.h"
#include "config/QvConfig.h"
#include "config/tests/ShmSandbox.h"
#include "fwork/RouteDaemon.h"

namespace {

int occurrences(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

TEST(ScheddConfigSegment, StartsFromTheSegmentAndASighupAfterAChangeRefreshesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "the schedd runs the configurator only as root";
    shmtest::ShmSandbox box;  // the schedd and its configurator share this process's namespace
    ASSERT_TRUE(box.own_namespace);
    ScheddNode node;
    node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
    node.cm.on(ScheddInfoTransaction, [](Exchange& x) { x.answer(0); });
    node.startManagers();
    // 0x20000: a reread's own lines about its source.
    node.config_text += "SCHEDD_INTERVAL = 300\nSCHEDD_DEBUG = 0x80000120020\n";
    const std::string master_file = node.root + "/etc/Quarv.cfg";
    node.write("etc/Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + node.root +
                                    "/etc/Quarv_config\nQuarvCfgProgram = " QV_CONFIGURATOR_BIN "\n");
    box.keys.insert(QvConfig::generateShmKey(1, master_file.c_str()));
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(QvConfig::generateShmKey(1, master_file.c_str())));
    std::string segment = "The configuration was read from the shared memory segment ";
    segment += key;
    segment += ".\n";
    const std::string ran = "The configurator " QV_CONFIGURATOR_BIN " was run (exit 0).\n";
    // The first read comes before the log: the log says it once it is open.
    // The configurator's own reading of the files is never in the log.
    auto said = [&] { return ScheddNode::read(node.log()); };
    const std::string files = "The configuration was read from the files.";

    ASSERT_TRUE(node.startAndWait()) << said();
    ASSERT_TRUE(node.waitFor(node.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 300.\n"));
    std::string text = said();
    EXPECT_EQ(occurrences(text, ran), 1) << text;
    EXPECT_EQ(occurrences(text, segment), 1) << text;
    EXPECT_EQ(occurrences(text, files), 0) << text;

    const int runs = occurrences(text, ran), reads = occurrences(text, segment);
    std::string cfg = node.config_text;
    cfg.replace(cfg.find("SCHEDD_INTERVAL = 300"), 21, "SCHEDD_INTERVAL = 1");
    node.write("etc/Quarv_config", cfg);
    kill(node.pid, SIGHUP);
    EXPECT_TRUE(node.waitFor(node.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 1.\n")) << said();
    text = said();
    EXPECT_GT(occurrences(text, ran), runs) << text;
    EXPECT_GT(occurrences(text, segment), reads) << text;
    EXPECT_LT(text.rfind(ran), text.rfind(segment)) << text;
    EXPECT_EQ(occurrences(text, files), 0) << text;
    EXPECT_EQ(node.stop(SIGTERM), 0) << ScheddNode::read(node.root + "/stderr");
}

}  // namespace
