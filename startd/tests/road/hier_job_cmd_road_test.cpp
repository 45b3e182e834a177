// The schedd's hierarchical job commands through Quarv_startd: a daemon's
// command (103) is delivered on the node, a user of the node is refused one
// before anything of it is read.
#include <gtest/gtest.h>

#include <filesystem>

#include "RoadNode.h"
#include "UnixClient.h"
#include "schedd/ScheddJobCmd.h"

using namespace roadtest;

namespace {

// The communique 103 with a job command, from the schedd's address; the
// node's acknowledgement.
int sendCommand(Road& r, ScheddJobCmd* cmd, const std::vector<std::string>& tree) {
    auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, "127.0.0.32");
    if (!c) return -1;
    Outgoing out(HierarchicalMessageCmd);
    out.from(QV_XactSchedd).to(QV_XactStartd).put([&](QvStream& s) {
        int src = QV_XactSchedd, dst = QV_XactStartd, flag = 0;
        string orig("schedd32"), host("schedd32"), from("schedd32");
        int fan = 2, lvl = 0;
        Vector<string> dests(0, 5);
        for (const std::string& t : tree) dests.insert(string(t.c_str()));
        Element* e = cmd;
        return s.route(src) && s.route(dst) && s.route(flag) && s.route(orig) && s.route(host) && s.route(from) &&
               s.route(fan) && s.route(lvl) && route_vector(s, dests) && s.route(e);
    });
    if (!c->send(out)) return -1;
    std::optional<int> ack = c->readAck();
    c->endOfTransmission();
    return ack ? *ack : -1;
}

TEST(HierJobCmdRoad, DaemonsMaySendJobCommandsUsersMayNot) {
    Road r;
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    std::filesystem::permissions(r.node.root, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    // From the schedd: a kill for a step this node has no record of.
    auto* kill = new ScheddJobCmd(string("schedd32.7.0"), KillJobCmd, 1700000900);
    kill->get_ref("test");
    EXPECT_EQ(1, sendCommand(r, kill, {"node31"}));
    kill->rel_ref("test");
    EXPECT_TRUE(r.logHas("H_KILL_JOB: Received remove order for step schedd32.7.0.")) << r.log();
    EXPECT_TRUE(r.logHas("H_KILL_JOB: Startd has no info on step schedd32.7.0.")) << r.log();

    // From a user of the node on the Unix socket: refused.
    const std::string path = r.node.comm() + "/startd_unix_stream";
    unixclient::Seen seen = unixclient::talkAs(65534, path, HierarchicalMessageCmd, "schedd32.8.0", 1);
    EXPECT_TRUE(seen.ints.empty());
    EXPECT_TRUE(r.logHas("command 103 is for daemons only and user nobody sent it")) << r.log();
    EXPECT_EQ(r.log().find("schedd32.8.0"), std::string::npos) << r.log();
}

}  // namespace
