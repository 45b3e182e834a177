#pragma once
// What the power roads share: two nodes on loopback, node1 with the central
// manager stand-in, the resource manager and the schedd, node2 with only a
// startd under the power policy "all"; the power command's stand-in under
// node1's prefix plays node2's power in its freeze mode (a suspend stops
// node2's startd).
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"

namespace powerroad {

constexpr size_t kNode1 = 0, kNode2 = 1;

// The power roads wait up to 300 s by default.
inline bool waitUntil(const std::function<bool()>& cond, int seconds = 300) { return road::waitUntil(cond, seconds); }

inline bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The process's state letter from /proc ('T': stopped).
inline char processState(pid_t pid) {
    std::istringstream in(E2eCluster::read("/proc/" + std::to_string(pid) + "/stat"));
    std::string pid_text, comm;
    char state = '?';
    in >> pid_text >> comm >> state;
    return state;
}

// node2 known to the stand-in as available (228).
inline bool node2Available(E2eCluster& c) {
    for (auto& m : journal(c.nodeJournal(kNode1)))
        if (m["dir"] == "in" && m["cmd"] == "228" && has("," + m["list"], ",node2:") &&
            has(m["list"].substr(m["list"].find("node2:")), ":1:"))
            return true;
    return false;
}

// node1 and node2 by their roles.
inline std::vector<E2eCluster::Roles> twoNodes() {
    E2eCluster::Roles central, startd;
    central.cm = central.resmgr = central.schedd = true;
    startd.startd = true;
    return {central, startd};
}

// The power command's stand-in (program) installed under node1's prefix,
// freezing node2's startd, whose pid the test writes to pidFile; node2
// under the policy "all". withErrors: the stand-in's error directory too,
// where a node's file fails its wake with the file's text.
struct PowerStandIn {
    std::filesystem::path sysroot, state;
    std::string pidFile;
    PowerStandIn(E2eCluster& c, const char* program, bool withErrors = false) {
        sysroot = std::filesystem::path(c.root()) / "sysroot1";
        state = sysroot / "var/lib/voltnode";
        std::filesystem::create_directories(sysroot / "opt/vantor/bin");
        std::filesystem::create_directories(state / "freeze");
        if (withErrors) std::filesystem::create_directories(state / "error");
        std::filesystem::copy_file(program, sysroot / "opt/vantor/bin/voltnode");
        pidFile = c.root() + "/node2-startd.pid";
        std::ofstream(state / "freeze/node2") << pidFile;
        c.nodeEnv(kNode1).push_back("QV_SYSROOT=" + sysroot.string());
        c.nodeStanza(kNode2) = "  power_management_policy = all\n";
    }
    std::string journal() const { return (state / "journal").string(); }
};

// node2's startd once its master started it, its pid written for the
// stand-in; -1 when none started within the bound.
inline pid_t node2Startd(E2eCluster& c, const PowerStandIn& p) {
    std::vector<pid_t> startds;
    if (!waitUntil([&] { return !(startds = c.nodeStarted(kNode2, "Quarv_startd")).empty(); })) return -1;
    std::ofstream(p.pidFile) << startds.back() << "\n";
    return startds.back();
}

}  // namespace powerroad
