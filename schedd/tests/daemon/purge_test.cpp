// Purge (71) on the running schedd: the sender is checked before anything is
// answered, and the answer is the result.
#include <gtest/gtest.h>
#include <pwd.h>

#include "ScheddNode.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/CtlParms.h"
#include "fwork/RouteDaemon.h"
#include "standins/peer/PeerConnection.h"

namespace {

std::string myName() {
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

TEST(ScheddPurge, SenderIsCheckedBeforeTheAnswer) {
    ScheddNode node;
    node.config_text += "QUARV_ADMIN = " + myName() + " qvadmin2\n";
    ASSERT_TRUE(node.startAndWait()) << ScheddNode::read(node.root + "/stderr");
    const struct {
        const char* what;
        uid_t uid;
        std::string name;
        bool seal;
        std::vector<std::string> hosts;
        int ack;
        const char* log;
    } cases[] = {
        {"admin, unknown machine", getuid(), myName(), true, {"ghost.test"}, 1,
         "PURGE: Machine ghost.test not known. Purge complete.\n"},
        {"admin, no host", getuid(), myName(), true, {}, 1, "PURGE: No host specified.\n"},
        {"unknown user id", 54321, myName(), true, {"ghost.test"}, 0,
         "PURGE: Invalid userid 54321 specified by qvrctl.\n"},
        {"name does not match the id", getuid(), "qvadmin2", true, {"ghost.test"}, 0,
         "PURGE: Sender's qvadmin2 name does not match userid name"},
        {"not an administrator", 65534, "nobody", true, {"ghost.test"}, 0,
         "PURGE: Only QV admin is permitted to issue control commands.\n"},
        {"no seal", getuid(), myName(), false, {"other.test"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.uid == 65534 && getpwuid(65534) == nullptr) continue;
        CtlParms* p = new CtlParms(CMD_FROM_USER);
        p->get_ref("test");
        p->setCmd(ControlCmd);
        p->setUid(c.uid);
        p->setName(string(c.name.c_str()));
        for (const std::string& h : c.hosts) p->arguments.insert(string(h.c_str()));
        if (c.seal) {
            ASSERT_EQ(enCryptData(p, p->encryptionData()), 0);
        }
        int before = *c.log ? node.count(c.log) : 0;
        auto conn = PeerConnection::tcp("127.0.0.61", node.port, "127.0.0.62");
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Outgoing(ControlCmd).from(QV_XactMaster).to(QV_XactSchedd).put([p](QvStream& s) {
            Element* e = p;
            return s.route(e) != 0;
        })));
        EXPECT_EQ(conn->readAck(), c.ack);
        conn->endOfTransmission();
        if (*c.log) {
            EXPECT_TRUE(node.waitForCount(c.log, before + 1)) << c.log;
            EXPECT_EQ(node.count(c.log), before + 1);
        }
        p->rel_ref("test");
    }
    // Refused requests purged nothing.
    EXPECT_EQ(node.count("PURGE: Purging machine ghost.test.\n"), 1);
    EXPECT_EQ(node.count("PURGE: Purging machine other.test.\n"), 0);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

TEST(ScheddPurge, ParametersThatDoNotDecodeGetNoAnswer) {
    ScheddNode node;
    ASSERT_TRUE(node.startAndWait());
    auto conn = PeerConnection::tcp("127.0.0.61", node.port, "127.0.0.62");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(Outgoing(ControlCmd).from(QV_XactMaster).to(QV_XactSchedd).putInt(-7).putInt(3)));
    EXPECT_FALSE(conn->readAck());
    EXPECT_TRUE(node.waitFor(node.log(), "PURGE: Cannot receive cmd parameters from qvrctl.\n"));
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
