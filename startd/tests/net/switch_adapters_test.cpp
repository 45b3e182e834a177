// The real startd's switch adapters against a fixture tree: the reports
// carry the adapters and new windows, and losing the services daemon mails
// once, reconfigures the adapters and reports them not ready until it is
// back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../StartdNode.h"

namespace {

namespace fs = std::filesystem;

// Builds the text of one adapter's status file. Only the window list varies, so a rewritten file
// differs from the first one in that line alone.
std::string description(const std::string& windows) {
    std::string d = "network_id 7\nlogical_id 3\nktb_type 32\ndriver mlx4_0\nwindow_size 4096 65536\nmemory 1048576\n";
    d += "windows ";
    d += windows;
    d += "\nstate READY\n";
    return d;
}

// Gives the ids 0 to n-1 separated by single spaces: windows(3) is "0 1 2", and windows(0) is an
// empty string.
std::string windows(int n) {
    std::string w;
    for (int i = 0; i < n; ++i) {
        if (i > 0) w += " ";
        w += std::to_string(i);
    }
    return w;
}

// Replaces the whole file, so a second call for the same adapter leaves nothing of its earlier
// description. The temporary stream closes at the end of the statement, so the text is written out
// before the caller goes on.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

struct AdapterNode {
    AdapterNode() {
        sys = node.root + "/sys";
        for (const char* i : {"eth0", "ib0", "ib1"}) put(sys + "/sys/class/net/" + i + "/operstate", "up\n");
        put(sys + "/var/run/quarv/vnsd/ib0", description(windows(16)));
        put(sys + "/var/run/quarv/vnsd/ib1", description(windows(16)));
        drop = node.root + "/mail";
        const std::string prog = node.root + "/deliver";
        // The script appends its input to the drop file, so several mails would pile up there and
        // the test can count them. The stream must be closed before the script can be run, which
        // the temporary sees to.
        std::ofstream(prog) << "#!/bin/sh\ncat >> " << drop << "\n";
        // A file made through ofstream has no execute permission, so the script could not be
        // started without this.
        chmod(prog.c_str(), 0755);
        node.extra_env.push_back("QV_SYSROOT=" + sys);
        node.extra_env.push_back("QV_MAIL_PROGRAM=" + prog);
        // The machine lists only eth0 and agg0; ib0 and ib1 are reached through the
        // managed_adapters of agg0.
        node.admin_text = node.name +
                          ": type = machine\n  machine_group = frame1\n  adapters = eth0 agg0\n"
                          "frame1: type = machine_group\n"
                          "eth0: type = adapter\n  adapter_kind = ethernet\n  interface_name = eth0\n"
                          "agg0: type = adapter\n  adapter_kind = aggregate\n  managed_adapters = ib0 ib1\n"
                          "ib0: type = adapter\n  adapter_kind = switch\n  interface_name = ib0\n"
                          "ib1: type = adapter\n  adapter_kind = switch\n  interface_name = ib1\n";
    }
    std::string mail() const { return StartdNode::read(drop); }

    StartdNode node;
    std::string sys, drop;
};

TEST(StartdAdapters, ReportsCarryNewWindowsAndTheServicesDaemonIsWatched) {
    AdapterNode a;
    StartdNode& node = a.node;
    ASSERT_TRUE(node.startManager());
    node.config_text += "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nQUARV_ADMIN = root\nSTARTD_DEBUG = 0x2000000\n";
    node.start({"-f", "-c", node.comm()});
    // The last field follows the window list: 16 for the ids 0 to 15. The aggregate itself shows
    // -1.
    const std::string ready = " agg0:95:NOT READY:-1 ib0:67:READY:16 ib1:67:READY:16";
    ASSERT_TRUE(node.waitFor(node.manager(), ready, 30)) << StartdNode::read(node.manager())
                                                         << StartdNode::read(node.log());

    // New windows: the next report carries them.
    put(a.sys + "/var/run/quarv/vnsd/ib1", description(windows(20)));
    // The ids now run from 0 to 19, so the count goes from 16 to 20.
    EXPECT_TRUE(node.waitFor(node.manager(), " ib1:67:READY:20", 30)) << StartdNode::read(node.manager());

    // The services daemon gone: one mail for the run, the adapters-only
    // reconfiguration, the switch adapters not ready.
    fs::rename(a.sys + "/var/run/quarv/vnsd", a.sys + "/var/run/quarv/vnsd.away");
    // The pattern stops after the state, so the count reported for a lost adapter is left open.
    EXPECT_TRUE(node.waitFor(node.manager(), " ib0:67:ErrVNSD:", 30)) << StartdNode::read(node.manager());
    EXPECT_TRUE(node.waitFor(node.log(), "Preparing to dynamic reconfig for adapter changes for " + node.name, 30));
    EXPECT_TRUE(node.waitFor(node.log(), "dynamic reconfig for adapter changes for " + node.name + " has completed.", 30))
        << StartdNode::read(node.log());
    EXPECT_TRUE(node.waitFor(a.drop, "Check to see if VNSD is available on the machine.", 30));
    // Back: ready again, and the mail counter re-armed (logged).
    fs::rename(a.sys + "/var/run/quarv/vnsd.away", a.sys + "/var/run/quarv/vnsd");
    EXPECT_TRUE(node.waitFor(node.log(), "Resetting VNSD error mail flag to zero.", 30)) << StartdNode::read(node.log());
    // The manager's file already holds READY entries from before the loss. Only text past this
    // offset can show the recovery, so the loop below searches from here instead of using waitFor
    // on the whole file.
    const size_t mark = StartdNode::read(node.manager()).size();
    std::string later;
    // 600 rounds of 50 ms give about 30 seconds, the same limit as the other waits.
    for (int i = 0; i < 600 && later.find(" ib0:67:READY:") == std::string::npos; ++i) {
        later = StartdNode::read(node.manager()).substr(mark);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(later.find(" ib0:67:READY:"), std::string::npos) << later;
    std::string m = a.mail();
    size_t mails = 0;
    // The search resumes one character after each hit, so every occurrence is counted.
    for (size_t p = m.find("Check to see if VNSD"); p != std::string::npos; p = m.find("Check to see if VNSD", p + 1))
        ++mails;
    EXPECT_EQ(mails, 1u) << m;
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
