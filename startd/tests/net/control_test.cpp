// The node state orders in the running startd: 45 to 48 from a peer playing
// the master, 50 and 268 from one playing the resource manager, each traced
// and handed to the starter table; and each of them refused from a user of
// the node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "StartdNode.h"
#include "UnixClient.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "standins/peer/PeerConnection.h"

namespace {

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Running {
    StartdNode node;
    bool up = false;
    Running() {
        if (!node.startManager()) return;
        node.config_text += "STARTD_DEBUG = 0x20000120000\n";
        node.start({"-f", "-c", node.comm()});
        for (int i = 0; i < 600 && !up; ++i) {
            up = node.streamPortListens() && node.unixStreamListens();
            if (!up) usleep(50000);
        }
        up = up && StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()) == 0;
    }
    ~Running() { StreamSecurity::reset(); }
    std::string log() const { return StartdNode::read(node.log()); }
};

struct Order {
    int command;
    int from;  // the sender's daemon kind
    const char* trace;
    std::vector<const char*> effect;
};

const Order orders[] = {
    {DrainCmd, QV_XactMaster, "@@@ DrainStartd\n", {"Got DRAIN command, type = 2.\n"}},
    {ConfirmStartdDrainCmd, QV_XactResd, "@@@ ConfirmStartdDrainCmd\n",
     {"Drain state has been confirmed by the central manager\n"}},
    {SuspendCmd, QV_XactMaster, "@@@ SuspendStartd\n", {"Got SUSPEND command.\n"}},
    {FlushCmd, QV_XactMaster, "@@@ FlushStartd\n", {"Got FLUSH command.\n"}},
    {VerifyStartdCmd, QV_XactResd, "@@@ VerifyStartdCmd\n",
     {"VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n",
      "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n"}},
    {ResumeCmd, QV_XactMaster, "@@@ ResumeStartd\n", {"Got RESUME command.\n"}},
};

TEST(StartdControl, TheNodeStateOrdersFromDaemons) {
    Running r;
    ASSERT_TRUE(r.up) << StartdNode::read(r.node.root + "/stderr");
    for (const Order& o : orders) {
        SCOPED_TRACE(o.trace);
        // The master is the node's own; the resource manager is rm24.
        const char* source = o.from == QV_XactMaster ? r.node.address.c_str() : "127.0.0.24";
        auto c = PeerConnection::tcp(r.node.address.c_str(), r.node.port, source);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(o.command).from(o.from).to(QV_XactStartd)));
        c->endOfTransmission();
        // Nothing is answered: the startd only ends the connection.
        EXPECT_TRUE(c->waitClosed(20000));
        for (const char* e : o.effect) EXPECT_TRUE(r.node.waitFor(r.node.log(), e)) << e << r.log();
        EXPECT_EQ(countOf(r.log(), o.trace), 1) << r.log();
    }
    // The suspend's own trace names it, not the flush.
    EXPECT_EQ(countOf(r.log(), "@@@ FlushStartd\n"), 1);
    EXPECT_EQ(r.node.stop(SIGTERM), 0) << r.log();
}

// A user of the node on the Unix stream socket: each order is refused before
// it is dispatched, and nothing changes.
TEST(StartdControl, TheNodeStateOrdersAreRefusedFromAUser) {
    Running r;
    ASSERT_TRUE(r.up) << StartdNode::read(r.node.root + "/stderr");
    std::filesystem::permissions(r.node.root, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    constexpr uid_t nobody = 65534;
    const std::string path = r.node.comm() + "/startd_unix_stream";
    for (const Order& o : orders) {
        SCOPED_TRACE(o.trace);
        unixclient::Seen seen = unixclient::talkAs(nobody, path, o.command, "rm24", 1);
        EXPECT_TRUE(seen.ints.empty());
        EXPECT_EQ(seen.rest, "");
        std::string refused = "command ";
        refused += std::to_string(o.command);
        refused += " is for daemons only and user nobody sent it";
        EXPECT_TRUE(r.node.waitFor(r.node.log(), refused)) << r.log();
    }
    const std::string log = r.log();
    for (const Order& o : orders) {
        EXPECT_EQ(log.find(o.trace), std::string::npos) << log;
        for (const char* e : o.effect) EXPECT_EQ(log.find(e), std::string::npos) << log;
    }
    EXPECT_EQ(r.node.stop(SIGTERM), 0);
}

}  // namespace
