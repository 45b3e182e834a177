// The node's credential service hosted by the master: a user on the node
// gets a credential naming this node, which a peer's check (on another
// host's name) accepts as that user; the service goes with the master.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "MasterNode.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/StreamSecurity.h"
#include "security/PeerIdentity.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "security/ClusterSecret.h"
#include "security/CredentialService.h"
#include "security/ReplayCache.h"
#include "security/UserCredential.h"

namespace {

TEST(MasterCredentialService, UserGetsACredentialNamingTheNode) {
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    MasterNode node(120);
    node.start({"-f"});
    const std::string path = node.root + "/comm/qv_credential_service";
    ASSERT_TRUE(MasterNode::waitUntil([&] { return std::filesystem::exists(path); })) << node.log();
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_resource_mgr").empty(); }));

    // As the user, in a child: the credential's wire form on a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        UserCredential c;
        if (CredentialService::request(path.c_str(), "peerhost", c) != 0) _exit(3);
        std::vector<unsigned char> wire;
        c.encode(wire);
        if (write(fds[1], wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) _exit(4);
        _exit(0);
    }
    close(fds[1]);
    std::vector<unsigned char> wire;
    unsigned char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) wire.insert(wire.end(), buf, buf + n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    UserCredential c;
    ASSERT_EQ(UserCredential::decode(wire.data(), wire.size(), c), UserCredential::Ok);
    EXPECT_EQ(c.uid, uid);
    EXPECT_EQ(c.userName, "nobody");
    EXPECT_EQ(c.host, node.name);
    // The peer's check: from this node, to the peer's host.
    ClusterSecret secret;
    std::string why;
    ASSERT_TRUE(secret.load((node.root + "/etc/secret").c_str(), why)) << why;
    ReplayCache cache;
    EXPECT_EQ(c.verify(secret, cache, node.name.c_str(), "peerhost", time(nullptr)), UserCredential::Ok);

    // The secret is in no log.
    const std::string s = node.read(node.root + "/etc/secret");
    EXPECT_EQ(node.log().find(s), std::string::npos);
    EXPECT_EQ(node.errorLog().find(s), std::string::npos);

    // The service goes with the master.
    pid_t m = node.masterPid();
    kill(m, SIGTERM);
    EXPECT_EQ(MasterNode::waitExit(m), 0);
    UserCredential after;
    EXPECT_NE(CredentialService::request(path.c_str(), "peerhost", after, 2000), 0);
}

// The live half: a user's program on the node takes its credential from the
// master's service and connects to a daemon on another loopback address,
// which accepts the command as from that user.
TEST(MasterCredentialService, APeerAcceptsTheUsersCommand) {
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    MasterNode node(119);
    const std::string peer_address = "127.0.0.118";
    node.hosts_extra = peer_address + " peerhost\n";
    node.writeConfiguration();
    node.start({"-f"});
    const std::string path = node.root + "/comm/qv_credential_service";
    ASSERT_TRUE(MasterNode::waitUntil([&] { return std::filesystem::exists(path); })) << node.log();
    ASSERT_TRUE(MasterNode::waitUntil([&] { return !node.startedPids("Quarv_resource_mgr").empty(); }));

    // The user's program, forked before this process has threads of its
    // own; it learns the peer's port on a pipe.
    int port_pipe[2];
    ASSERT_EQ(pipe(port_pipe), 0);
    setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
    pid_t child = fork();
    if (child == 0) {
        close(port_pipe[1]);
        int port = 0;
        if (read(port_pipe[0], &port, sizeof port) != sizeof port) _exit(2);
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
        if (StreamSecurity::setupUser(path.c_str()) != 0) _exit(4);
        auto c = PeerConnection::tcp("peerhost", port, node.address.c_str(), 20);
        if (!c || !c->send(Outgoing(ConfigStatsCmd).putInt(0))) _exit(5);
        auto ack = c->readAck();
        _exit(ack && *ack == 1 ? 0 : 6);
    }
    close(port_pipe[0]);

    // The peer: a daemon of the cluster named peerhost.
    ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
    HostResolver::setLocalName("peerhost");
    std::mutex seen_lock;
    PeerIdentity seen;
    Peer peer;
    peer.on(ConfigStatsCmd, [&](Exchange& x) {
        if (const PeerIdentity* who = StreamSecurity::peerOf(*x.stream())) {
            std::lock_guard<std::mutex> g(seen_lock);
            seen = *who;
        }
        x.answer(1);
    });
    int port = peer.listenTcp(peer_address.c_str());
    ASSERT_GT(port, 0);
    ASSERT_EQ(write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(port_pipe[1]);
    EXPECT_EQ(MasterNode::waitExit(child), 0);
    auto got = peer.next(ConfigStatsCmd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, node.name);
    {
        std::lock_guard<std::mutex> g(seen_lock);
        EXPECT_TRUE(seen.isUser());
        EXPECT_EQ(seen.uid, uid);
        EXPECT_EQ(seen.userName, "nobody");
    }
    peer.stop();
    HostResolver::setLocalName(nullptr);
    StreamSecurity::reset();
}

}  // namespace
