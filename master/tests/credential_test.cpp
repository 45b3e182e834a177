// The node's credential service hosted by the master: a user on the node
// gets a credential naming this node, which a peer's check (on another
// host's name) accepts as that user; the service goes with the master.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "MasterNode.h"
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

}  // namespace
