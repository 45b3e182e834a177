// Quarv_schedd relays return data that another cluster's schedd sends with
// 136 over TLS to the command waiting on a machine of this cluster, answers
// 0 for data that does not decode, and relays nothing to a host outside the
// cluster or to a port that is no port. The final result of a move also
// tells the job's old schedd, a machine of this cluster, with 144.
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ScheddNode.h"
#include "SslSend.h"
#include "api/common/ReturnData.h"
#include "api/common/ReturnDataListener.h"
#include "api/common/SubmitReturnData.h"
#include "fwork/ConnectionStream.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/SslContext.h"
#include "fwork/SslFileDesc.h"
#include "fwork/TransactionHeader.h"
#include "security/SslSecurity.h"
#include "util/testing/TestPort.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTimeoutS = 120;

// Schedd sched61 of cluster alpha, inbound for beta, with its TLS listener.
struct Alpha {
    ScheddNode node;
    std::string keys, beta_keys;
    int ssl_port = 0;
    std::shared_ptr<SslContext> beta;

    explicit Alpha(const std::string& more_machines = "") {
        keys = node.root + "/keys";
        beta_keys = node.root + "/beta-keys";
        std::string why;
        EXPECT_EQ(SslSecurity::makeClusterKeys(keys, "alpha", why), 0) << why;
        EXPECT_EQ(SslSecurity::makeClusterKeys(beta_keys, "beta", why), 0) << why;
        authorize(keys, beta_keys, "beta");
        authorize(beta_keys, keys, "alpha");
        beta = std::make_shared<SslContext>();
        EXPECT_EQ(beta->initializeSsl(beta_keys, "", "beta", why), 0) << why;
        ssl_port = qvtest::freePortBelowEphemeral("127.0.0.61");
        node.cm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0); });
        node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
        node.startManagers();
        node.config_text += "SCHEDD_INTERVAL = 300\nSCHEDD_DEBUG = 0x800100000\nCLUSTER_AUTH_DIR = " + keys + "\n";
        node.admin_text += more_machines + "alpha: type = cluster\n  local = true\n  inbound_hosts = sched61(beta)\n"
                           "  multicluster_security = SSL\n  multicluster_port = " +
                           std::to_string(ssl_port) +
                           "\nbeta: type = cluster\n  inbound_hosts = cm62\n  multicluster_security = SSL\n";
    }
    static void authorize(const std::string& at, const std::string& of, const char* cluster) {
        const std::string to = at + "/" + SslSecurity::AuthorizedKeysDir + "/" + cluster + ".pem";
        fs::copy_file(of + "/" + SslSecurity::PublicKeyFile, to, fs::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0644);
    }
    bool start() {
        if (!node.startAndWait()) return false;
        if (!node.cm.next(ScheddResetCmd, kTimeoutS * 1000).has_value()) return false;
        return node.listens(ssl_port);
    }
    // 136 over TLS as beta with the body put writes; the answer, or -1 when
    // the schedd closed the connection without one.
    int send(const std::function<bool(QvStream&)>& put) {
        return sendOverSsl(ssl_port, beta, RemoteReturnCmd, put, kTimeoutS);
    }
    int send(ReturnData& r) {
        return send([&r](QvStream& s) {
            Element* e = &r;
            return s.route(e) != 0;
        });
    }
};

// What beta's inbound schedd says of a job it took, for the command at port.
SubmitReturnData* submitted(const std::string& host, int port, const std::string& text) {
    auto* r = new SubmitReturnData(CMD_FROM_REMOTE_SCHEDD);
    r->get_ref("test");
    r->setReturnCode(0);
    r->setCmd(34);
    r->setFlags(FINAL_DATA);
    r->setDestHostName(host.c_str());
    r->setSocketPort(port);
    r->setJobId("sched61.7");
    r->setScheddHost("in1.beta");
    r->messages(text.c_str());
    return r;
}

TEST(ScheddMulticlusterReturn, ReturnDataFromAnotherClusterReachesTheWaitingCommand) {
    Alpha c;
    ReturnDataListener command("127.0.0.61");
    ASSERT_GT(command.port(), 0);
    ASSERT_TRUE(c.start()) << ScheddNode::read(c.node.log());

    SubmitReturnData* r = submitted("sched61", command.port(), "Job sched61.7 has been submitted to cluster \"beta\"");
    EXPECT_EQ(c.send(*r), 1) << ScheddNode::read(c.node.log());
    r->rel_ref("test");
    std::optional<ReturnRecord> got = command.next(kTimeoutS * 1000);
    ASSERT_TRUE(got.has_value()) << ScheddNode::read(c.node.log());
    EXPECT_EQ(got->kind, "SubmitReturnData");
    EXPECT_EQ(got->type, CMD_FROM_REMOTE_SCHEDD);
    EXPECT_EQ(got->flags, FINAL_DATA);
    EXPECT_EQ(got->cmd, 34);
    EXPECT_EQ(got->code, 0);
    EXPECT_EQ(got->messages, "Job sched61.7 has been submitted to cluster \"beta\"");
    EXPECT_EQ(got->jobId, "sched61.7");
    EXPECT_EQ(got->scheddHost, "in1.beta");
    EXPECT_EQ(got->from, "127.0.0.61");

    // Plain return data of another command goes the same way.
    auto* plain = new ReturnData(CMD_FROM_REMOTE_SCHEDD);
    plain->get_ref("test");
    plain->setDestHostName("sched61");
    plain->setSocketPort(command.port());
    plain->setCmd(135);
    plain->setReturnCode(-9);
    plain->messages("RemoteCmd: refused");
    EXPECT_EQ(c.send(*plain), 1);
    plain->rel_ref("test");
    got = command.next(kTimeoutS * 1000);
    ASSERT_TRUE(got.has_value()) << ScheddNode::read(c.node.log());
    EXPECT_EQ(got->kind, "ReturnData");
    EXPECT_EQ(got->cmd, 135);
    EXPECT_EQ(got->code, -9);
    EXPECT_EQ(got->messages, "RemoteCmd: refused");
    EXPECT_EQ(c.node.stop(SIGTERM), 0);
}

TEST(ScheddMulticlusterReturn, NothingIsRelayedOutsideTheClusterOrToANonPort) {
    Alpha c;
    ReturnDataListener command("127.0.0.61");
    ASSERT_GT(command.port(), 0);
    ASSERT_TRUE(c.start()) << ScheddNode::read(c.node.log());
    struct Case {
        const char* what;
        std::string host;
        int port;
        std::string line;
    } cases[] = {
        // cm62 resolves, but is no machine of this cluster.
        {"a host outside the cluster", "cm62", command.port(),
         "Host cm62 is not a machine of this cluster; the return data is dropped."},
        {"an unknown host", "nowhere.example", command.port(),
         "Host nowhere.example is not a machine of this cluster; the return data is dropped."},
        {"port 0", "sched61", 0, "Port 0 of host sched61 is no port; the return data is dropped."},
        {"a port past 65535", "sched61", 65536 + command.port(),
         "Port " + std::to_string(65536 + command.port()) + " of host sched61 is no port; the return data is dropped."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int before = c.node.count(k.line);
        SubmitReturnData* r = submitted(k.host, k.port, std::string("dropped: ") + k.what);
        EXPECT_EQ(c.send(*r), 1);
        r->rel_ref("test");
        EXPECT_TRUE(c.node.waitForCount(k.line, before + 1, kTimeoutS)) << ScheddNode::read(c.node.log());
    }
    // None of them reached the command: the first it gets is the next good one.
    SubmitReturnData* r = submitted("sched61", command.port(), "the good one");
    EXPECT_EQ(c.send(*r), 1);
    r->rel_ref("test");
    std::optional<ReturnRecord> got = command.next(kTimeoutS * 1000);
    ASSERT_TRUE(got.has_value()) << ScheddNode::read(c.node.log());
    EXPECT_EQ(got->messages, "the good one");
    EXPECT_EQ(command.all().size(), 1u);
    EXPECT_EQ(c.node.stop(SIGTERM), 0);
}

TEST(ScheddMulticlusterReturn, DataThatDoesNotDecodeIsAnswered0) {
    Alpha c;
    ASSERT_TRUE(c.start()) << ScheddNode::read(c.node.log());
    struct Case {
        const char* what;
        std::function<bool(QvStream&)> put;
    } cases[] = {
        {"an int for the object", [](QvStream& s) { int v = 7; return xdr_int(s.xdrs(), &v) != 0; }},
        {"another kind of object",
         [](QvStream& s) {
             Element* e = Element::allocate_string("not return data");
             const bool ok = s.route(e) != 0;
             Element::discard(e);
             return ok;
         }},
        {"messages over the bound",
         [](QvStream& s) {
             SubmitReturnData r(CMD_FROM_REMOTE_SCHEDD);
             r.setDestHostName("sched61");
             r.setSocketPort(9999);
             r.messages(string(std::string((1u << 20) + 1, 'm').c_str()));
             Element* e = &r;
             return s.route(e) != 0;
         }},
    };
    const char* const line = "Cannot returnData object.";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int before = c.node.count(line);
        EXPECT_EQ(c.send(k.put), 0) << ScheddNode::read(c.node.log());
        EXPECT_TRUE(c.node.waitForCount(line, before + 1, kTimeoutS));
    }
    EXPECT_EQ(c.node.stop(SIGTERM), 0);
}

TEST(ScheddMulticlusterReturn, TheFinalResultOfAMoveTellsTheOldSchedd) {
    // rm63 is the moved job's old schedd here; it listens where schedds do.
    Alpha c("rm63: type = machine\n  machine_group = frame1\n");
    Peer old_schedd;
    ASSERT_EQ(old_schedd.listenTcp("127.0.0.63", c.node.port), c.node.port);
    old_schedd.on(RemoveMovedJobCmd, [](Exchange& x) { x.answer(1); });
    ReturnDataListener command("127.0.0.61");
    ASSERT_TRUE(c.start()) << ScheddNode::read(c.node.log());
    auto move = [&](const char* old_host, DataType flags, int rc, const char* text) {
        SubmitReturnData* r = submitted("sched61", command.port(), text);
        r->setCmd(MoveJobCmd);
        r->setFlags(flags);
        r->setReturnCode(rc);
        r->setScheddHost(old_host);
        const int ack = c.send(*r);
        r->rel_ref("test");
        return ack;
    };
    // Progress of a move is relayed and tells nobody.
    EXPECT_EQ(move("rm63", INTERMEDIATE_DATA, 0, "Job sched61.7 assigned to local outbound Schedd sched61."), 1);
    // A final result whose old schedd is no machine of this cluster tells
    // nobody either.
    const std::string foreign = "Could not obtain machine object for host cm62.";
    const int before = c.node.count(foreign);
    EXPECT_EQ(move("cm62", FINAL_DATA, 0, "moved, says a stranger"), 1);
    EXPECT_TRUE(c.node.waitForCount(foreign, before + 1, kTimeoutS)) << ScheddNode::read(c.node.log());
    EXPECT_EQ(move("rm63", FINAL_DATA, -1, "qvmovejob: the move failed"), 1);
    // The first 144 is the last move's, with its return code.
    std::optional<Received> got = old_schedd.next(RemoveMovedJobCmd, kTimeoutS * 1000);
    ASSERT_TRUE(got.has_value()) << ScheddNode::read(c.node.log());
    BodyReader b = got->reader();
    EXPECT_EQ(b.readString(), "sched61.7");
    EXPECT_EQ(b.readInt(), -1);
    EXPECT_TRUE(b.atEnd());
    // Every result reached the command, in order.
    for (const char* text : {"Job sched61.7 assigned to local outbound Schedd sched61.", "moved, says a stranger",
                             "qvmovejob: the move failed"}) {
        std::optional<ReturnRecord> r = command.next(kTimeoutS * 1000);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_EQ(r->messages, text);
        EXPECT_EQ(r->cmd, MoveJobCmd);
    }
    EXPECT_EQ(old_schedd.received().size(), 1u);
    EXPECT_EQ(c.node.stop(SIGTERM), 0);
}

}  // namespace
