/*
 * Checks where a peer's identity comes from and what it then permits. The first test connects over
 * a Unix socket as the current user, and when run as root also as other users through runAs, and
 * compares what fromUnixSocket reports with the real ids. The second builds identities directly
 * and checks whom each may name as the user of a request. OneShotListener links the two sides of a
 * connection: its accepting half looks at the peer while its connecting half waits.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "security/PeerIdentity.h"
#include "security/UserCredential.h"
#include "security/tests/ChildAs.h"

namespace {

// Accepts one connection on a fresh Unix socket and reports its peer.
class OneShotListener {
public:
    OneShotListener() {
        char tmpl[] = "/tmp/peer_identity_testXXXXXX";
        dir = mkdtemp(tmpl);
        // mkdtemp creates the directory for its owner alone; other users need search permission to
        // reach the socket inside.
        chmod(dir.c_str(), 0755);
        path = dir + "/sock";
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Connecting to a Unix socket needs write permission on its file. The file exists only
        // after bind, so the mode is set here, before listen lets anyone connect.
        chmod(path.c_str(), 0666);
        EXPECT_EQ(listen(fd, 4), 0);
    }
    ~OneShotListener() {
        close(fd);
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool acceptOne(PeerIdentity& out) {
        int c = accept(fd, nullptr, nullptr);
        // The identity is taken while the connection is open; the close that follows is what
        // releases connectAndWait from its read.
        bool ok = PeerIdentity::fromUnixSocket(c, out);
        close(c);
        return ok;
    }
    // Holds the connection open until the listener has looked at it. connect can return as soon as
    // the connection is queued, so without the read the peer could be gone before accept runs.
    std::string connectAndWait() {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        int rc = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        char b;
        if (rc == 0) (void)read(c, &b, 1);  // until the listener closes
        close(c);
        return rc == 0 ? "connected" : "refused";
    }

    std::string dir, path;
    int fd;
};

TEST(PeerIdentity, UnixSocketPeerIsWhomTheSystemSays) {
    OneShotListener l;
    // accept blocks the test's thread, so the connecting side runs on another one.
    auto me = std::async(std::launch::async, [&] { return l.connectAndWait(); });
    PeerIdentity p;
    ASSERT_TRUE(l.acceptOne(p));
    me.get();
    EXPECT_EQ(p.uid, geteuid());
    // The same socket yields Daemon for a root peer and User for others, so the expected kind
    // depends on who runs the test.
    EXPECT_EQ(p.kind, geteuid() == 0 ? PeerIdentity::Daemon : PeerIdentity::User);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

    auto other = std::async(std::launch::async, [&] { return runAs(65534, 65534, [&] { return l.connectAndWait(); }); });
    PeerIdentity u;
    ASSERT_TRUE(l.acceptOne(u));
    EXPECT_EQ(other.get(), "connected");
    EXPECT_EQ(u.kind, PeerIdentity::User);
    EXPECT_EQ(u.uid, 65534u);
    EXPECT_EQ(u.gid, 65534u);
    // Relies on the password database giving uid 65534 this name.
    EXPECT_EQ(u.userName, "nobody");

    // A uid without a password entry is nobody we can name: refused.
    auto ghost = std::async(std::launch::async, [&] { return runAs(54321, 54321, [&] { return l.connectAndWait(); }); });
    PeerIdentity g;
    EXPECT_FALSE(l.acceptOne(g));
    EXPECT_EQ(g.kind, PeerIdentity::Unknown);
    ghost.get();

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    close(sv[1]);
    PeerIdentity none;
    EXPECT_FALSE(PeerIdentity::fromUnixSocket(-1, none));
    close(sv[0]);
}

TEST(PeerIdentity, UsersMayOnlyNameThemselves) {
    UserCredential c;
    c.uid = 1234;
    c.gid = 100;
    c.userName = "alice";
    PeerIdentity alice = PeerIdentity::fromCredential(c);
    PeerIdentity daemon = PeerIdentity::daemon();
    PeerIdentity unknown;
    // A user must match on both uid and name: 1234 with "bob" fails, and so does 0 with "alice". A
    // null name is refused, a daemon may name others, and a default-constructed identity may not
    // name even a plausible user.
    struct Case {
        const char* what;
        const PeerIdentity* peer;
        int uid;
        const char* name;
        bool may;
    } cases[] = {
        {"user names itself", &alice, 1234, "alice", true},
        {"user names another name", &alice, 1234, "bob", false},
        {"user names another uid", &alice, 0, "alice", false},
        {"user names root", &alice, 0, "root", false},
        {"user names nobody", &alice, 1234, nullptr, false},
        {"daemon forwards for anyone", &daemon, 0, "root", true},
        {"unauthenticated peer", &unknown, 1234, "alice", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.peer->mayNameUser(k.uid, k.name), k.may);
        // jobOwnerCheck must agree with mayNameUser in each row, with 0 for allowed and -1 for
        // refused.
        EXPECT_EQ(k.peer->jobOwnerCheck(k.uid, k.name), k.may ? 0 : -1);
    }
}

}  // namespace
