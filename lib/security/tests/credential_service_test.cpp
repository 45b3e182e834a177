/*
 * Each test runs a CredentialService on a socket in a temporary directory and asks it for
 * credentials from the same process or from a child under another uid. The tests check whose
 * identity the answer carries, which requests are refused, and what start does when something
 * already lies at the socket path. start must come before any request, and it has to leave the
 * service answering in the background, since the test makes its requests from the same thread.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "security/ClusterSecret.h"
#include "security/CredentialService.h"
#include "security/ReplayCache.h"
#include "security/UserCredential.h"
#include "security/tests/ChildAs.h"

namespace {

const std::string kKey(32, 's');

class CredentialServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/credential_service_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp makes the directory 0700, which would stop the child processes before they reach
        // the socket.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // other users reach the socket
        secret = std::make_shared<const ClusterSecret>(kKey.data(), kKey.size());
        path = dir + "/cred";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
    std::string path;
    std::shared_ptr<const ClusterSecret> secret;
};

TEST_F(CredentialServiceTest, IssuesTheCallersOwnIdentity) {
    CredentialService svc(secret, "node1", path);
    ASSERT_EQ(svc.start(), 0);
    UserCredential c;
    ASSERT_EQ(CredentialService::request(path.c_str(), "node2", c), 0);
    EXPECT_EQ(c.uid, geteuid());
    EXPECT_EQ(c.gid, getegid());
    // The host is the service's own name and the destination is the one asked for, so swapping the
    // two would show here.
    EXPECT_EQ(c.host, "node1");
    EXPECT_EQ(c.destination, "node2");
    ReplayCache cache;
    EXPECT_EQ(c.verify(*secret, cache, "node1", "node2", time(nullptr)), UserCredential::Ok);

    // The checks above have already run for everyone; only the part with other users is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // nobody gets nobody's credential; a uid without a password entry gets none.
    std::string got = runAs(65534, 65534, [&] {
        // The child returns its results as text because a gtest failure recorded there would be
        // lost with the process. The fields are return code, uid, gid and user name.
        UserCredential u;
        int rc = CredentialService::request(path.c_str(), "node2", u);
        return std::to_string(rc) + " " + std::to_string(u.uid) + " " + std::to_string(u.gid) + " " + u.userName;
    });
    EXPECT_EQ(got, "0 65534 65534 nobody");
    // This relies on uid 54321 having no password entry on the machine that runs the test.
    got = runAs(54321, 54321, [&] {
        UserCredential u;
        return std::to_string(CredentialService::request(path.c_str(), "node2", u));
    });
    EXPECT_EQ(got, std::to_string(EACCES));
}

TEST_F(CredentialServiceTest, RefusesBadRequestsAndKeepsServing) {
    CredentialService svc(secret, "node1", path);
    ASSERT_EQ(svc.start(), 0);
    UserCredential c;
    EXPECT_EQ(CredentialService::request(path.c_str(), std::string(256, 'd').c_str(), c), EINVAL);
    EXPECT_EQ(CredentialService::request(path.c_str(), "", c), EACCES);
    EXPECT_EQ(CredentialService::request((dir + "/none").c_str(), "node2", c), ENOENT);
    // The same service must still answer after the refusals above.
    EXPECT_EQ(CredentialService::request(path.c_str(), "node2", c), 0);
}

TEST_F(CredentialServiceTest, ReplacesOnlyAStaleSocket) {
    {
        CredentialService first(secret, "node1", path);
        ASSERT_EQ(first.start(), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Write permission on the socket file is what lets any local user connect.
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    // A socket file left behind by a dead service is taken over.
    CredentialService again(secret, "node1", path);
    ASSERT_EQ(again.start(), 0);
    again.stop();
    std::string file = dir + "/plain";
    std::ofstream(file) << "keep";
    CredentialService wrong(secret, "node1", file);
    // A path that holds an ordinary file is refused, and the read below shows that its content
    // survived.
    EXPECT_EQ(wrong.start(), EEXIST);
    std::ifstream in(file);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    // A service given an empty secret must fail at start, before it could issue anything.
    CredentialService noKey(std::make_shared<const ClusterSecret>(), "node1", path);
    EXPECT_EQ(noKey.start(), EINVAL);
}

}  // namespace
