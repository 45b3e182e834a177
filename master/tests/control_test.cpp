// The control request (71) through the real master and the control test
// client: who is accepted (an administrator's credential from another node,
// root with the cluster secret) and who is refused (a user who is not an
// administrator, a user whose parameters name one, a daemon whose seal does
// not hold), parameters that cannot be decoded, the line each type logs, and
// what reconfiguration, recycling and shutting down do to the node.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MasterNode.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/CtlParms.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

const char* const Refusal = "Only the Quarvel administrator is permitted to issue control commands.\n";
// Every operation's line, the unknown one included.
const char* const Operation = " command from \"";
const char* const Undecodable = "Master: Cannot receive command parameters, command not executed.\n";

struct ClientResult {
    int exit = -1;
    std::string out;
};

// The master node under control (mn131) and another node (mn132) whose
// master issues its users' credentials; one cluster secret, each node's
// hosts file names both. The administrator is a local account other than
// root.
struct Cluster {
    MasterNode target{131};
    MasterNode other{132};
    std::string admin = "daemon";
    uid_t admin_uid = 0;
    Peer daemons;

    Cluster() {
        const passwd* pw = getpwnam(admin.c_str());
        admin_uid = pw ? pw->pw_uid : 0;
        std::filesystem::copy_file(target.root + "/etc/secret", other.root + "/etc/secret",
                                   std::filesystem::copy_options::overwrite_existing);
        target.hosts_extra = other.address + " " + other.name + "\n";
        other.hosts_extra = target.address + " " + target.name + "\n";
        target.keywords["QUARV_ADMIN"] = "root, " + admin;
        // D_ALWAYS | D_FULLDEBUG | D_COMMAND
        target.keywords["MASTER_DEBUG"] = "0x20000020000";
        target.writeConfiguration();
        other.writeConfiguration();
    }
    ~Cluster() { StreamSecurity::reset(); }

    // Both masters up, the other's credential service ready, and the
    // target's daemons played by listeners that record what reaches them.
    bool start() {
        other.start({"-f"});
        target.start({"-f"});
        if (!MasterNode::waitUntil([&] {
                return std::filesystem::exists(other.root + "/comm/qv_credential_service") &&
                       !target.startedPids("Quarv_resource_mgr").empty();
            }))
            return false;
        if (StreamSecurity::setupDaemon((target.root + "/etc/secret").c_str()) != 0) return false;
        for (const char* k : {"SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT", "CENTRAL_MANAGER_STREAM_PORT",
                              "RESOURCE_MGR_STREAM_PORT", "REGION_MGR_STREAM_PORT"})
            if (daemons.listenTcp(target.address.c_str(), target.port(k)) < 0) return false;
        return true;
    }

    // The client inside the other node: its configuration, its name and its
    // master's credential service; as root with the secret when asked.
    ClientResult client(const std::vector<std::string>& options, bool with_secret = false) const {
        std::vector<std::string> words{QV_CTLCLIENT, "-h", target.name, "-p",
                                       std::to_string(target.port("MASTER_STREAM_PORT"))};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<std::string> env{"QV_MASTER_CFG=" + other.root + "/etc/Quarv.cfg",
                                     "QV_HOSTS_FILE=" + other.root + "/etc/hosts", "QV_NODE_NAME=" + other.name,
                                     "QV_NO_RESOLVER=1", "PATH=/usr/bin:/bin"};
        if (with_secret) env.push_back(std::string(StreamSecurity::SecretFileVariable) + "=" + other.root + "/etc/secret");
        std::vector<char*> argv, envp;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int fds[2];
        ClientResult r;
        if (pipe(fds) != 0) return r;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        const std::string err = other.root + "/client.err";
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        char buf[512];
        for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        if (rc == 0) r.exit = MasterNode::waitExit(pid);
        return r;
    }

    // A 71 sent by this process as a daemon, from the other node's address.
    std::optional<int> sendAsDaemon(const Outgoing& t) const {
        auto c = PeerConnection::tcp(target.address.c_str(), target.port("MASTER_STREAM_PORT"), other.address.c_str());
        if (!c || !c->send(t)) return std::nullopt;
        std::optional<int> ack = c->readAck();
        c->endOfTransmission();
        return ack;
    }

    std::string gotLine(const std::string& op, const std::string& user, uid_t uid) const {
        std::string l = "Got ";
        l += op;
        ((((l += " command from \"") += user) += "\" with uid = ") += std::to_string(uid)) += " on machine \"";
        (l += other.name) += "\"\n";
        return l;
    }

    // Waits until the log holds n occurrences of what.
    bool logged(const std::string& what, size_t n) const {
        return MasterNode::waitUntil([&] { return count(target.log(), what) >= n; });
    }
};

Outgoing control(CtlParms* p) {
    return Outgoing(ControlCmd).from(QV_XactCommand).to(QV_XactMaster).put([p](QvStream& s) {
        Element* e = p;
        return s.route(e) != 0;
    });
}

bool canRun() { return geteuid() == 0 && getpwnam("daemon") != nullptr && getpwnam("nobody") != nullptr; }

TEST(MasterControl, SendersAcceptedAndRefused) {
    if (!canRun()) GTEST_SKIP() << "needs root and the users daemon and nobody";
    Cluster k;
    ASSERT_TRUE(k.start()) << k.target.log() << k.other.log();
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    const std::string admin_uid = std::to_string(k.admin_uid);

    // Refused first: nothing may have reached the daemons when they are done.
    struct Refused {
        const char* what;
        std::vector<std::string> options;
    } refused[] = {
        {"a user who is not an administrator", {"-U", "nobody", "-t", "DRAIN"}},
        {"a user naming an administrator", {"-U", "nobody", "-n", k.admin, "-i", admin_uid, "-t", "DRAIN"}},
        {"a user naming an administrator with the user's own uid", {"-U", "nobody", "-n", k.admin, "-t", "DRAIN"}},
        {"a user naming root", {"-U", "nobody", "-n", "root", "-i", "0", "-t", "SHUTDOWN"}},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        const size_t before = count(k.target.log(), Refusal);
        ClientResult got = k.client(r.options);
        EXPECT_EQ(got.exit, 1) << got.out;
        EXPECT_EQ(got.out, "answer -1\n");
        EXPECT_TRUE(k.logged(Refusal, before + 1)) << k.target.log();
    }
    // A daemon's parameters hold only with their seal: none, or one over
    // another user's name.
    {
        auto* p = new CtlParms();
        p->get_ref("test");
        p->setCmd(ControlCmd);
        p->setUid(nobody);
        p->setName(string("nobody"));
        p->type = 4;
        ASSERT_EQ(enCryptData(p, p->encryptionData()), 0);
        p->setName(string("root"));
        p->setUid(0);
        size_t before = count(k.target.log(), Refusal);
        EXPECT_EQ(k.sendAsDaemon(control(p)), -1);
        EXPECT_TRUE(k.logged(Refusal, before + 1));
        p->encryptionData().clear();
        before = count(k.target.log(), Refusal);
        EXPECT_EQ(k.sendAsDaemon(control(p)), -1);
        EXPECT_TRUE(k.logged(Refusal, before + 1));
        p->rel_ref("test");
    }
    // Parameters that cannot be decoded: no answer at all.
    {
        const size_t before = count(k.target.log(), Undecodable);
        EXPECT_EQ(k.sendAsDaemon(Outgoing(ControlCmd).from(QV_XactCommand).to(QV_XactMaster).putInt(-7).putInt(3)),
                  std::nullopt);
        EXPECT_TRUE(k.logged(Undecodable, before + 1)) << k.target.log();
    }
    // A credential the target node's own service issued, on a connection
    // from the other node: the transport refuses it before dispatch.
    {
        const char* why = "the credential was issued for another host than the connection comes from";
        const size_t before = count(k.target.log(), why), traced = count(k.target.log(), "@@@ Control\n");
        ClientResult got =
            k.client({"-U", k.admin, "-s", k.target.root + "/comm/qv_credential_service", "-t", "DRAIN"});
        EXPECT_EQ(got.exit, 2);
        EXPECT_EQ(got.out, "no answer\n");
        EXPECT_TRUE(k.logged(why, before + 1)) << k.target.log();
        EXPECT_EQ(count(k.target.log(), "@@@ Control\n"), traced);
    }
    EXPECT_EQ(count(k.target.log(), Operation), 0u) << k.target.log();
    // An accepted request that acts on nothing, answered and logged: the
    // refused ones, handled before it, sent nothing to any daemon.
    {
        ClientResult got = k.client({"-U", k.admin, "-t", "PURGE"});
        EXPECT_EQ(got.out, "answer 0\n");
        EXPECT_TRUE(k.logged(k.gotLine("unknown", k.admin, k.admin_uid), 1));
        EXPECT_EQ(k.daemons.connectionCount(), 0);
        EXPECT_TRUE(k.daemons.received().empty());
    }

    // Accepted: the administrator's credential from the other node, and root
    // there with the cluster secret (its parameters sealed).
    struct Accepted {
        const char* what;
        std::vector<std::string> options;
        bool secret;
        std::string user;
        uid_t uid;
    } accepted[] = {
        {"an administrator on another node", {"-U", k.admin, "-t", "DRAIN"}, false, k.admin, k.admin_uid},
        {"root with the secret", {"-t", "DRAIN"}, true, "root", 0},
    };
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.what);
        const std::string line = k.gotLine("DRAIN", a.user, a.uid);
        const size_t before = count(k.target.log(), line);
        ClientResult got = k.client(a.options, a.secret);
        EXPECT_EQ(got.exit, 0) << got.out;
        EXPECT_EQ(got.out, "answer 0\n");
        EXPECT_TRUE(k.logged(line, before + 1)) << k.target.log();
    }
    EXPECT_EQ(count(k.target.log(), Refusal), 6u);
    // Where no master listens, the client says that no answer came.
    ClientResult none = k.client({"-U", k.admin, "-t", "DRAIN", "-h", k.other.name, "-p",
                                  std::to_string(k.other.port("SCHEDD_STREAM_PORT"))});
    EXPECT_EQ(none.exit, 2);
    EXPECT_EQ(none.out, "no answer\n");
    // The secret is in no log.
    const std::string secret = MasterNode::read(k.target.root + "/etc/secret");
    EXPECT_EQ(k.target.log().find(secret), std::string::npos);
}

// Each type the master serves logs its own line after the answer 0; the
// others (and any value outside 0 to 22) get 0 and only the unknown line.
TEST(MasterControl, TypesLogTheirOperation) {
    if (!canRun()) GTEST_SKIP() << "needs root and the users daemon and nobody";
    Cluster k;
    ASSERT_TRUE(k.start()) << k.target.log() << k.other.log();
    struct Row {
        const char* type;
        const char* logged;
    } rows[] = {
        {"DRAIN", "DRAIN"},           {"DRAINSTARTD", "DRAINSTARTD"},   {"DRAINSCHEDD", "DRAINSCHEDD"},
        {"DRAINCLASS", "DRAINCLASS"}, {"FLUSH", "FLUSH"},               {"SUSPEND", "SUSPEND"},
        {"RESUME", "RESUME"},         {"RESUMESTARTD", "RESUMESTARTD"}, {"RESUMESCHEDD", "RESUMESCHEDD"},
        {"RESUMECLASS", "RESUMECLASS"}, {"CAPTURE", "CAPTURE"},         {"DUMPLOGS", "DUMPLOGS"},
        {"DUMPLOCKS", "DUMPLOCKS"},   {"BOOT", "unknown"},              {"PURGE", "unknown"},
        {"VERSION", "unknown"},       {"PURGESCHEDD", "unknown"},       {"BOOTDRAINED", "unknown"},
        {"CKCONFIG", "unknown"},      {"RMSHM", "unknown"},             {"23", "unknown"},
        {"-1", "unknown"},            {"2147483647", "unknown"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        const std::string line = k.gotLine(r.logged, k.admin, k.admin_uid);
        const std::string log = k.target.log();
        const size_t before = count(log, line), got_before = count(log, Operation);
        ClientResult got = k.client({"-U", k.admin, "-t", r.type, "-c", "small", "-c", "large"});
        EXPECT_EQ(got.out, "answer 0\n");
        ASSERT_TRUE(k.logged(line, before + 1)) << k.target.log();
        EXPECT_EQ(count(k.target.log(), Operation), got_before + 1) << "one line per request";
    }
    EXPECT_EQ(count(k.target.log(), Refusal), 0u);
}

// REREAD_CONFIG reconfigures (the daemons get SIGHUP), RECYCLE brings a new
// master with "-r" and new daemons, SHUTDOWN ends the node in order.
TEST(MasterControl, ReconfigureRecycleShutDown) {
    if (!canRun()) GTEST_SKIP() << "needs root and the users daemon and nobody";
    Cluster k;
    ASSERT_TRUE(k.start()) << k.target.log() << k.other.log();
    const char* const daemons[] = {"Quarv_schedd", "Quarv_startd"};
    auto hups = [&](const char* d) {
        size_t n = 0;
        for (auto& e : k.target.events(d, "signal")) n += e["signal"] == "1";
        return n;
    };

    {
        const size_t schedd = hups("Quarv_schedd"), startd = hups("Quarv_startd");
        EXPECT_EQ(k.client({"-U", k.admin, "-t", "REREAD_CONFIG"}).out, "answer 0\n");
        EXPECT_TRUE(k.logged(k.gotLine("RECONFIG", k.admin, k.admin_uid), 1));
        EXPECT_TRUE(MasterNode::waitUntil([&] { return hups("Quarv_schedd") == schedd + 1; })) << k.target.journal("Quarv_schedd");
        EXPECT_TRUE(MasterNode::waitUntil([&] { return hups("Quarv_startd") == startd + 1; }));
    }

    std::vector<pid_t> old;
    for (const char* d : daemons) old.push_back(k.target.startedPids(d).at(0));
    {
        EXPECT_EQ(k.client({"-U", k.admin, "-t", "RECYCLE"}).out, "answer 0\n");
        // The old daemons end, and the master program runs again with "-r"
        // alone and starts new ones.
        for (pid_t p : old) EXPECT_TRUE(MasterNode::waitUntil([&] { return !k.target.running(p); })) << p;
        for (const char* d : daemons)
            EXPECT_TRUE(MasterNode::waitUntil([&] { return k.target.startedPids(d).size() == 2; })) << d;
        const pid_t now = k.target.masterPid();
        ASSERT_GT(now, 0);
        EXPECT_EQ(MasterNode::read("/proc/" + std::to_string(now) + "/cmdline"),
                  std::string("Quarv_master\0-r\0", 16));
    }

    {
        const pid_t m = k.target.masterPid();
        std::vector<pid_t> running;
        for (const char* d : daemons) running.push_back(k.target.startedPids(d).back());
        const size_t before = count(k.target.log(), "Master shutting down now.\n");
        EXPECT_EQ(k.client({"-U", k.admin, "-t", "SHUTDOWN"}).out, "answer 0\n");
        EXPECT_EQ(MasterNode::waitExit(m), 0) << k.target.log();
        EXPECT_EQ(count(k.target.log(), "Master shutting down now.\n"), before + 1);
        // Every daemon was told to end and did.
        for (size_t i = 0; i < running.size(); ++i) {
            EXPECT_FALSE(k.target.running(running[i])) << daemons[i];
            bool termed = false;
            for (auto& e : k.target.events(daemons[i], "signal"))
                termed |= e["pid"] == std::to_string(running[i]) && e["signal"] == "15";
            EXPECT_TRUE(termed) << k.target.journal(daemons[i]);
        }
    }
}

}  // namespace
