// Finding the region manager from the configuration: at a reread the
// startd takes the first host of its region's list. Its region is its
// machine stanza's, else its machine group's.
#include <gtest/gtest.h>

#include <string>

#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "thread/tests/LogCapture.h"

namespace {

// Where the node's region is given: its own stanza, only its machine
// group, or both (the stanza's wins over the group's r2, whose manager is
// unknown).
enum class At { Stanza, Group, Both };

// Builds the administration file for one case. For At::Both, node23 says region = r1 while frame1
// says r2, and r2 lists only ghost, so a startd that preferred the group would fail to find its
// manager. The r1 stanza is written in each case; empty managers leave its list blank.
std::string admin(const std::string& managers, At at) {
    std::string text = "node23: type = machine\n  machine_group = frame1\n";
    if (at != At::Group) text += "  region = r1\n";
    text += "frame1: type = machine_group\n";
    if (at == At::Group) text += "  region = r1\n";
    if (at == At::Both) text += "  region = r2\nr2: type = region\n  region_mgr_list = ghost\n";
    return text + "r1: type = region\n  region_mgr_list = " + managers + "\n";
}

const char* configText = "ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\n";

TEST(RegionManager, FoundAtRereadOrRefusedWithTheTexts) {
    struct Case {
        const char* managers;
        const char* name;
        // Whether the manager is usable, which the test reads as hb being set after the reread.
        bool map;
        const char* text;
        // The default lets the rows about the manager list leave the place out.
        At at = At::Stanza;
    } cases[] = {
        {"regmgrA regmgrB", "regmgrA", true, "region manager will run on regmgrA\n"},
        {"ghost", "ghost", false, "Error: cannot find machine ghost, Ignored!\n"},
        {"", "", false, "2512-644 No region manager was defined for region r1. The region is ignored.\n"},
        {"regmgrA regmgrB", "regmgrA", true, "region manager will run on regmgrA\n", At::Group},
        {"regmgrA regmgrB", "regmgrA", true, "region manager will run on regmgrA\n", At::Both},
    };
    HostResolver::setLocalName("node23");
    QvConfigReader::install();
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.managers) + " at " + std::to_string(static_cast<int>(c.at)));
        ConfigFiles files;
        files.config(configText);
        files.admin(admin(c.managers, c.at));
        Startd s(1);
        s.verification_needed = false;
        auto* m = dynamic_cast<StartdMachine*>(QvMachine::get_machine("node23"));
        ASSERT_NE(m, nullptr);
        StartdMachine::setLocal(m);
        Machine* a = Machine::get_machine("regmgrA");
        a->setVersion(200);
        s.handleSighup();
        // Set back after the first SIGHUP, so that the 238 expected below can only come from the
        // second one.
        a->setVersion(200);
        // Gives the timer a nonzero interval; without it the 0 checked after the signal would
        // prove nothing.
        s.hbTimer.update_interval(30000);
        // Captures the second reread alone, so a text logged by the first cannot satisfy the
        // checks.
        LogCapture log(D_ALWAYS);
        s.handleSighup();
        EXPECT_EQ(s.hbTimer.get_interval(), 0) << "a SIGHUP stops the heartbeat timer";
        EXPECT_EQ(s.regionManagerName(), c.name);
        EXPECT_EQ(s.hb != nullptr, c.map) << c.managers << " at " << static_cast<int>(c.at);
        std::string text = log.take();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        if (c.map) {
            EXPECT_EQ(a->getVersion(), 238);
            EXPECT_EQ(s.hbTimer.map(), s.hb);
            EXPECT_TRUE(s.regionManagerKnown());
        }
        // The hint to verify the files is expected for a name that cannot be found; the empty list
        // is checked for its own message only.
        if (std::string(c.managers) == "ghost") {
            EXPECT_NE(text.find("Verify configuration files and reconfigure this daemon.\n"), std::string::npos);
        }
        s.cancelAllTimers();
        // The local machine is process-wide, so it is cleared before the next case builds its
        // Startd.
        StartdMachine::setLocal(nullptr);
    }
    QvConfigReader::reset();
    HostResolver::setLocalName(nullptr);
}

}  // namespace
