// Daemons and users talking to a daemon through the security layer: real
// programs on loopback addresses and Unix sockets, a real credential
// service, and a hand-driven peer for what a well-behaved program never sends.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fwork/StreamSecurity.h"
#include "fwork/tests/net/ChildProgram.h"
#include "security/ClusterSecret.h"
#include "security/CredentialService.h"
#include "security/DatagramAuth.h"
#include "security/Handshake.h"
#include "security/UserCredential.h"
#include "security/tests/SecretForms.h"
#include "security/tests/net/XdrRecordPeer.h"
#include "thread/tests/LogCapture.h"
#include "util/testing/RunProgram.h"
#if __has_include("fwork/DatagramSecurity.h")
#include "fwork/DatagramSecurity.h"
// Set when the header exists in this source tree, so that the last test can cover the framework's
// datagram layer and still build without it.
#define QV_HAVE_DATAGRAM_SECURITY 1
#endif

namespace {

// Route word of a schedd-to-schedd transaction.
unsigned routeOf(int command) { return (2u << 28) | (2u << 24) | (static_cast<unsigned>(command) & 0xFFFFFF); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets up a directory with two cluster secrets and a hosts file, and starts the server and client
// as separate programs. These find the hosts file and the secret through environment variables,
// which therefore have to be set before a child is started. The test process loads the same secret
// itself, to play a peer or to issue credentials.
class TransportSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves dir empty, by which TearDown() knows that nothing was set up.
        if (!StreamSecurity::handshakeBuilt()) GTEST_SKIP() << "built without the handshake";
        char tmpl[] = "/tmp/transport_security_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp() creates the directory for its owner alone, with mode 0700.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // a test user reaches the sockets
        // Each node is a loopback address of its own, so the source address of a connection
        // decides which host the server takes the peer for.
        std::ofstream(dir + "/hosts") << "127.0.0.2 nodea\n127.0.0.3 nodeb\n127.0.0.4 nodec\n";
        setenv("QV_HOSTS_FILE", (dir + "/hosts").c_str(), 1);
        secretPath = dir + "/secret";
        otherPath = dir + "/other-secret";
        ASSERT_EQ(ClusterSecret::create(secretPath.c_str()), 0);
        ASSERT_EQ(ClusterSecret::create(otherPath.c_str()), 0);
        setenv(StreamSecurity::SecretFileVariable, secretPath.c_str(), 1);
        // Raw content of the secret file, against which the output of the programs is searched.
        secretBytes = slurp(secretPath);
        auto s = std::make_shared<ClusterSecret>();
        std::string why;
        ASSERT_TRUE(s->load(secretPath.c_str(), why)) << why;
        secret = s;
    }
    void TearDown() override {
        if (dir.empty()) return;
        unsetenv("QV_HOSTS_FILE");
        unsetenv(StreamSecurity::SecretFileVariable);
        std::filesystem::remove_all(dir);
    }

    // A server on nodeb (TCP) and, when asked, on a Unix socket.
    std::unique_ptr<ChildProgram> startServer(bool withUnix = false) {
        // Port 0 lets the system choose, and the server reports the result in its first line of
        // output.
        std::vector<std::string> args{QV_SECURITY_SERVER, "-p", "0", "-n", "nodeb", "-v"};
        if (withUnix) {
            args.push_back("-u");
            args.push_back(dir + "/server.sock");
        }
        auto p = std::make_unique<ChildProgram>(args);
        std::string line;
        EXPECT_TRUE(p->readLine(line)) << p->errorOutput();
        EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
        // Skips the five characters of "port ", so "port 40123" gives 40123. The client argument
        // lists and the hand-driven peers use this member, so the server must be started before
        // they are built.
        port = std::atoi(line.c_str() + 5);
        if (withUnix) {
            // With a Unix socket the server prints a second line. It is consumed here so that the
            // next line a test reads belongs to a transaction.
            EXPECT_TRUE(p->readLine(line)) << p->errorOutput();
        }
        return p;
    }

    // Stops the server; its output, checked for the secret.
    std::string stopServer(ChildProgram& server, std::string* log = nullptr) {
        server.signal(SIGTERM);
        std::string out;
        // The output is read to its end before wait(), so a server with much left to print cannot
        // block on a full pipe while the test waits for its exit.
        for (const std::string& l : server.restOfOutput()) out += l + "\n";
        EXPECT_TRUE(exitedWith(server.wait(), 0));
        std::string err = server.errorOutput();
        // Both streams are searched, since the secret could leak into the log as well as into the
        // normal output.
        EXPECT_EQ(secretPieceIn(out + err, secretBytes), "");
        if (log) *log = err;
        return out;
    }

    // Runs a client to completion: its exit code and its output, both
    // checked for the secret.
    int client(const std::vector<std::string>& args, std::string& out) {
        ChildProgram c(args);
        out.clear();
        for (const std::string& l : c.restOfOutput()) out += l + "\n";
        int status = c.wait();
        EXPECT_EQ(secretPieceIn(out + c.errorOutput(), secretBytes), "");
        // A client killed by a signal gives -1, which no expected exit code equals.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> daemonClient(const std::vector<std::string>& extra) {
        // The client presents itself as nodea and talks to nodeb. The caller's extra arguments go
        // last and choose the command and its body.
        std::vector<std::string> a{QV_SECURITY_CLIENT, "-h", "nodeb", "-p", std::to_string(port), "-n", "nodea"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // The body of command 31 as the client program writes it.
    static void parmsBody(XdrRecordPeer& p, int command, int uid, const std::string& name, int64_t stamp) {
        p.writeInt(command);
        p.writeInt(uid);
        p.writeInt(static_cast<int32_t>(name.size()));
        // XDR pads a string with zeros to a multiple of four, while the length sent before it
        // stays unpadded: "alice" is announced as 5 bytes and takes 8.
        std::vector<unsigned char> b(name.begin(), name.end());
        while (b.size() % 4) b.push_back(0);
        p.write(b.data(), b.size());
        // A 64-bit value goes out as two words, the high one first.
        p.writeInt(static_cast<int32_t>(stamp >> 32));
        p.writeInt(static_cast<int32_t>(stamp));
        p.writeInt(0);  // no seal
    }

    std::string dir, secretPath, otherPath, secretBytes;
    std::shared_ptr<const ClusterSecret> secret;
    int port = 0;
};

// Each case runs one client as a daemon of nodea and compares its answer with the line the server
// prints. A seal, not the connection, decides whether a daemon's parameters are accepted: unsealed
// ones are refused although the peer itself has passed the check.
TEST_F(TransportSecurity, DaemonsWithTheSameSecretExchangeTransactions) {
    auto server = startServer();
    // The -P and -O arguments give command, uid, name and age in seconds. With a seal 400 seconds
    // old the parameters pass, with one 100000 seconds old they are refused.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string ack;
        std::string seen;
    } cases[] = {
        {"daemon-only command", {"-c", "22"}, "ack 4242", "reset from daemon - uid -1"},
        {"sealed parameters", {"-c", "31", "-P", "31:1234:alice:0", "-S"}, "ack 1",
         "parms from daemon - uid -1 accepted"},
        // A forwarder passes parameters on as they arrived: sealed for 142,
        // carried by 31, a few minutes old.
        {"parameters sealed for another command", {"-c", "31", "-P", "142:1234:alice:400", "-S"}, "ack 1",
         "parms from daemon - uid -1 accepted"},
        {"unsealed parameters", {"-c", "31", "-P", "31:1234:alice:0"}, "ack -1",
         "parms from daemon - uid -1 refused"},
        {"seal too old", {"-c", "31", "-P", "31:1234:alice:100000", "-S"}, "ack -1",
         "parms from daemon - uid -1 refused"},
        // The same through the parameters objects and their seal.
        {"sealed order", {"-c", "94", "-O", "94:1234:alice:0", "-S"}, "ack 1",
         "order of alice from daemon - uid -1 accepted"},
        {"order sealed for another command", {"-c", "94", "-O", "142:1234:alice:400", "-S"}, "ack 1",
         "order of alice from daemon - uid -1 accepted"},
        {"unsealed order", {"-c", "94", "-O", "94:1234:alice:0"}, "ack -1",
         "order of alice from daemon - uid -1 refused"},
        {"a forwarded job", {"-c", "34", "-J", "1234:alice"}, "ack 1", "job of alice from daemon - uid -1 accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // Refused parameters still end with exit code 0, because the refusal is a regular answer,
        // ack -1, on a connection that worked.
        EXPECT_EQ(client(daemonClient(c.args), out), 0);
        EXPECT_EQ(out, c.ack + "\n");
        std::string line;
        // Reading one line per case keeps the server's output in step with the clients and leaves
        // nothing but the counters for the end.
        ASSERT_TRUE(server->readLine(line));
        EXPECT_EQ(line, c.seen);
    }
    std::string log;
    std::string rest = stopServer(*server, &log);
    // Nine cases make nine connections. None counts as failed, since refused parameters do not
    // fail the connection.
    EXPECT_EQ(rest, "counters nodea connections 9 failed 0\n");
    EXPECT_NE(log.find("the parameters carry no seal"), std::string::npos) << log;
    EXPECT_NE(log.find("the parameters' seal is too old"), std::string::npos) << log;
}

// First completes one correct session by hand and keeps its records, then opens a new connection
// for each way of not passing the check. The server must close each of these without an answer,
// log the reason and dispatch nothing.
TEST_F(TransportSecurity, NothingIsDispatchedForAPeerThatFailsTheCheck) {
    auto server = startServer();
    // A good session recorded, to be replayed.
    std::vector<std::vector<unsigned char>> recorded;
    {
        XdrRecordPeer p = XdrRecordPeer::tcp("127.0.0.2", "127.0.0.3", port);
        ASSERT_TRUE(p.connected());
        HandshakeHeader h{22, routeOf(22), 238, 1};
        // The header is written with the same values that are handed to the handshake.
        p.header(h.command, h.route, h.version, h.security);
        // Runs the real client side of the handshake over the hand-driven peer, so that its
        // records end up in p.sent.
        ASSERT_EQ(Handshake::runClient(p, *secret, h), Handshake::Ok);
        p.endRecord();
        int32_t ack = 0;
        ASSERT_TRUE(p.readInt(ack));
        EXPECT_EQ(ack, 4242);
        // Holds the records of the session in the order they were sent. The server has just
        // accepted these very bytes, so their later refusal shows that a proof is good for one
        // connection only.
        recorded = p.sent;
        std::string line;
        // The line has to be consumed here, because the end of the test demands that no further
        // "reset from" appears.
        ASSERT_TRUE(server->readLine(line));
        EXPECT_EQ(line, "reset from daemon - uid -1");
    }
    struct Case {
        const char* what;
        std::vector<std::vector<unsigned char>> records;
        const char* why;
    };
    // Builds a record body from big-endian words. The four header words are command, route,
    // version and security method.
    auto rec = [](std::initializer_list<int32_t> ints) {
        std::vector<unsigned char> r;
        for (int32_t v : ints)
            for (int sh = 24; sh >= 0; sh -= 8) r.push_back(static_cast<unsigned char>(static_cast<uint32_t>(v) >> sh));
        return r;
    };
    // In the hand-made records the fourth word selects the security method, and 0 claims that none
    // is used. The case with mode 7 adds a fifth word, at the place where the server expects the
    // start of the handshake.
    std::vector<Case> cases = {
        {"replayed handshake", recorded, "the peer's proof does not match the cluster secret"},
        {"skipped handshake", {rec({22, static_cast<int32_t>(routeOf(22)), 238, 0})}, "the peer skipped the handshake"},
        {"unknown mode", {rec({22, static_cast<int32_t>(routeOf(22)), 238, 1, 7})}, "the peer did not start the handshake"},
        {"unsupported method", {rec({22, static_cast<int32_t>(routeOf(22)), 238, 3})}, "security method 3 is not supported"},
        {"SSL on a plain connection", {rec({22, static_cast<int32_t>(routeOf(22)), 238, 4})},
         "an SSL header arrived on a connection without TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XdrRecordPeer p = XdrRecordPeer::tcp("127.0.0.2", "127.0.0.3", port);
        ASSERT_TRUE(p.connected());
        for (const auto& r : c.records) p.sendRecord(r);
        // Whatever came back, the connection ends without an answer.
        int32_t v;
        std::vector<unsigned char> skip(64);
        // The server may or may not have sent a handshake record before it gave up, so both
        // results are ignored. A record shorter than 64 bytes makes read() fail, and nextRecord()
        // then discards it, so that readInt() below needs a further record, which must not come.
        p.read(skip.data(), 64);
        p.nextRecord();
        EXPECT_FALSE(p.readInt(v));
    }
    // A daemon whose secret differs gives up; the server too.
    std::string out;
    // env replaces the secret file for this one child, while the rest of the environment, with the
    // hosts file, is inherited.
    ChildProgram other({"/usr/bin/env", std::string(StreamSecurity::SecretFileVariable) + "=" + otherPath,
                        QV_SECURITY_CLIENT, "-h", "nodeb", "-p", std::to_string(port), "-n", "nodea", "-c", "22"});
    // Waits for the end of the output before the exit status and the error text are examined.
    other.restOfOutput();
    EXPECT_TRUE(exitedWith(other.wait(), 1));
    EXPECT_NE(other.errorOutput().find("Authentication of nodeb (127.0.0.3) failed"), std::string::npos)
        << other.errorOutput();

    std::string log;
    std::string rest = stopServer(*server, &log);
    EXPECT_EQ(rest.find("reset from"), std::string::npos) << rest;
    // The recorded session, the five cases and the client with the other secret make seven
    // connections, and all but the first fail.
    EXPECT_EQ(rest, "counters nodea connections 7 failed 6\n");
    for (const Case& c : cases)
        EXPECT_NE(log.find(std::string("Connection from nodea (127.0.0.2) refused: ") + c.why), std::string::npos)
            << c.what << "\n" << log;
    // The client with the other secret rejects the server and hangs up, so the server sees a
    // broken handshake and has no proof to judge.
    EXPECT_NE(log.find("refused: the connection failed during the handshake"), std::string::npos) << log;
}

// Issues credentials directly with the cluster secret, varying key, hosts and time, and presents
// each from a chosen address. Exactly the first is good, and the others each break one condition.
TEST_F(TransportSecurity, UserCredentialsAcrossHosts) {
    auto server = startServer();
    const time_t now = time(nullptr);
    auto issue = [&](const ClusterSecret& key, const char* from, const char* to, time_t when) {
        UserCredential c;
        EXPECT_TRUE(c.issue(key, 1234, 100, "alice", from, to, when));
        return c;
    };
    // A key of the test's own that does not come from the secret file, so the credential is well
    // formed but its MAC is wrong for the server.
    ClusterSecret wrongKey("0123456789abcdef0123456789abcdef", 32);
    // Used by the first two cases. The first presentation uses it up, so the second is refused,
    // and the two must stay in this order.
    UserCredential good = issue(*secret, "nodea", "nodeb", now);
    struct Case {
        const char* what;
        UserCredential cred;
        const char* from;
        const char* why;  // null: accepted
    } cases[] = {
        {"good credential", good, "127.0.0.2", nullptr},
        {"replayed credential", good, "127.0.0.2", "the credential was used before"},
        {"forged credential", issue(wrongKey, "nodea", "nodeb", now), "127.0.0.2",
         "the credential's MAC does not match the cluster secret"},
        {"expired credential", issue(*secret, "nodea", "nodeb", now - 3600), "127.0.0.2",
         "the credential has expired or is not yet valid"},
        {"credential of another host", issue(*secret, "nodea", "nodeb", now), "127.0.0.4",
         "the credential was issued for another host than the connection comes from"},
        {"credential for another host", issue(*secret, "nodea", "nodec", now), "127.0.0.2",
         "the credential is meant for another host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XdrRecordPeer p = XdrRecordPeer::tcp(c.from, "127.0.0.3", port);
        ASSERT_TRUE(p.connected());
        p.header(31, routeOf(31), 238, 1);
        ASSERT_TRUE(c.cred.send(p));
        // Uid and name agree with the credential, so the parameters give no reason of their own
        // for a refusal. They carry no seal, and the accepted case shows that a user needs none
        // for parameters in its own name.
        parmsBody(p, 31, 1234, "alice", now);
        p.endRecord();
        int32_t ack = 0;
        if (c.why) {
            // A bad credential ends the connection without any answer, unlike refused parameters,
            // which get ack -1.
            EXPECT_FALSE(p.readInt(ack));
        } else {
            ASSERT_TRUE(p.readInt(ack));
            EXPECT_EQ(ack, 1);
            std::string line;
            ASSERT_TRUE(server->readLine(line));
            EXPECT_EQ(line, "parms from user alice uid 1234 accepted");
        }
    }
    std::string log;
    std::string rest = stopServer(*server, &log);
    // The line of the accepted case was already read in the loop, so any "parms from" left over
    // would come from a peer that should have been refused.
    EXPECT_EQ(rest.find("parms from"), std::string::npos) << rest;
    for (const Case& c : cases) {
        if (c.why) {
            // Checked after the server has ended, when its log is complete.
            EXPECT_NE(log.find(std::string("refused: ") + c.why), std::string::npos) << c.what << "\n" << log;
        }
    }
}

// A user made for the test and removed at its end, whatever happens.
class TestUser {
public:
    TestUser() {
        // Process id and time make a clash with an existing account unlikely: process 123456 at a
        // time ending in 789 gives qvsec23456789.
        name = "qvsec" + std::to_string(getpid() % 100000) + std::to_string(time(nullptr) % 1000);
        // An account that already exists is left alone. made stays false, so the destructor does
        // not delete it.
        if (getpwnam(name.c_str())) return;
        if (qvtest::runProgram({"useradd", "-M", "-s", "/usr/sbin/nologin", name}, true) != 0) return;
        // Set before the lookup, so that the account is removed even if getpwnam() fails and the
        // object never becomes ready.
        made = true;
        passwd* pw = getpwnam(name.c_str());
        if (!pw) return;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    ~TestUser() {
        if (made) qvtest::runProgram({"userdel", name}, true);
    }
    // uid keeps its initial -1 when the account was created but could not be looked up.
    bool ready() const { return made && uid != static_cast<uid_t>(-1); }
    // Runs a program as the user.
    std::vector<std::string> as(const std::vector<std::string>& args) const {
        // setpriv changes uid and gid and drops the supplementary groups, so the program keeps
        // none of root's group rights. The "--" keeps the program's own options from being taken
        // as options of setpriv.
        std::vector<std::string> a{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid), "--clear-groups", "--"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }

    std::string name;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);

private:
    bool made = false;
};

// Runs the client under a real account, over the Unix socket and across hosts with the credential
// service. In both ways the identity is established outside the parameters, so naming root in them
// must not help. The account, the server and the service must exist before the argument lists are
// built, because these contain the uid, the port and the paths.
TEST_F(TransportSecurity, AUserIsWhomTheSystemSaysAndMayOnlySpeakForItself) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user";
    TestUser user;
    ASSERT_TRUE(user.ready()) << "useradd failed";
    auto server = startServer(true);
    // Stands for the service on nodea, the host the TCP client names as its own. It uses the same
    // secret as the server, so the server can check the credentials it issues.
    CredentialService credentials(secret, "nodea", dir + "/cred");
    ASSERT_EQ(credentials.start(), 0);
    const std::string u = std::to_string(user.uid);
    const std::string self = "31:" + u + ":" + user.name + ":0";
    const std::string me = "user " + user.name + " uid " + u;
    // The build tree may sit under a directory the user cannot enter.
    const std::string program = dir + "/security_client";
    // The copy lies in the test directory, which SetUp() opened to other users, and copy_file()
    // keeps its execute permission.
    std::filesystem::copy_file(QV_SECURITY_CLIENT, program);
    // The two ways differ in what follows -U: the path of the credential service for TCP, and "-"
    // over the Unix socket, where that service is not used.
    std::vector<std::string> overUnix{program, "-u", dir + "/server.sock", "-U", "-"};
    std::vector<std::string> overTcp{program, "-h", "nodeb", "-p", std::to_string(port), "-n", "nodea",
                                     "-U", dir + "/cred"};
    // A refusal takes three forms here. Parameters and orders are answered with ack -1, a job with
    // ack 0, and a command the user may not send at all gives no answer, so the client exits with
    // 1. "31:0:root:0" names root completely, while the case after it keeps the user's own name
    // and changes just the uid to 0.
    struct Case {
        const char* what;
        const std::vector<std::string>* how;
        std::vector<std::string> args;
        int exit;
        std::string out;
        std::string seen;  // the server's line; empty: none
    } cases[] = {
        {"own parameters over the Unix socket", &overUnix, {"-c", "31", "-P", self}, 0, "ack 1\n",
         "parms from " + me + " accepted"},
        {"another user's parameters", &overUnix, {"-c", "31", "-P", "31:0:root:0"}, 0, "ack -1\n",
         "parms from " + me + " refused"},
        {"another uid under the own name", &overUnix, {"-c", "31", "-P", "31:0:" + user.name + ":0"}, 0, "ack -1\n",
         "parms from " + me + " refused"},
        {"a daemon-only command", &overUnix, {"-c", "22"}, 1, "", ""},
        {"own order", &overUnix, {"-c", "94", "-O", "94:" + u + ":" + user.name + ":0"}, 0, "ack 1\n",
         "order of " + user.name + " from " + me + " accepted"},
        {"an order for root", &overUnix, {"-c", "94", "-O", "94:0:root:0"}, 0, "ack -1\n",
         "order of root from " + me + " refused"},
        {"own job", &overUnix, {"-c", "34", "-J", u + ":" + user.name}, 0, "ack 1\n",
         "job of " + user.name + " from " + me + " accepted"},
        {"a job owned by root", &overUnix, {"-c", "34", "-J", "0:root"}, 0, "ack 0\n",
         "job of root from " + me + " refused"},
        {"own parameters across hosts", &overTcp, {"-c", "31", "-P", self}, 0, "ack 1\n",
         "parms from " + me + " accepted"},
        {"a daemon-only command across hosts", &overTcp, {"-c", "22"}, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = *c.how;
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(client(user.as(args), out), c.exit);
        EXPECT_EQ(out, c.out);
        // For a command that was not dispatched the server prints no line, and waiting for one
        // would stall the test.
        if (!c.seen.empty()) {
            std::string line;
            ASSERT_TRUE(server->readLine(line));
            EXPECT_EQ(line, c.seen);
        }
    }
    credentials.stop();
    std::string log;
    std::string rest = stopServer(*server, &log);
    // Command 22 was tried over both ways, and a "reset from" here would mean that one of them was
    // dispatched.
    EXPECT_EQ(rest.find("reset from"), std::string::npos) << rest;
    EXPECT_NE(log.find("refused: command 22 is for daemons only and user " + user.name + " sent it"),
              std::string::npos)
        << log;
    // The user sees a bare ack -1, while the log tells who asked and whom the parameters named.
    EXPECT_NE(log.find("refused: user " + user.name + " named user root (uid 0)"), std::string::npos) << log;
    EXPECT_NE(log.find("A job owned by root (uid 0) from local socket refused: the submitter is " + user.name),
              std::string::npos)
        << log;
}

// Calls the sealing and opening functions within this process, without a socket. The datagram is
// opened once, opened again and then altered, and the exact log text is compared.
TEST_F(TransportSecurity, DatagramsBetweenDaemonsCarryAMacAndArriveOnce) {
    // Installs the secret for the whole process, so the test has to undo it with reset() before it
    // ends.
    ASSERT_EQ(StreamSecurity::setupDaemon(secretPath.c_str()), 0);
    LogCapture log(D_ALWAYS);
    const std::string payload = "a datagram record";
    std::vector<unsigned char> d;
    ASSERT_EQ(StreamSecurity::sealDatagram(payload.data(), payload.size(), d), 0);
    size_t len = 0;
    EXPECT_EQ(StreamSecurity::openDatagram(d.data(), d.size(), len, "nodea"), 0);
    // The datagram is opened in place: the payload stays at the front of the buffer and len
    // excludes the trailer that d still holds.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()), len), payload);
    // The first opening left the bytes intact, so this one fails as a repeat and not because of
    // its MAC. len drops to 0, and a caller that ignores the result finds no payload.
    EXPECT_EQ(StreamSecurity::openDatagram(d.data(), d.size(), len, "nodea"), -1);
    EXPECT_EQ(len, 0u);
    // Changes the first payload byte and leaves the trailer. The reason logged is now the MAC,
    // although the unchanged datagram was already known.
    d[0] ^= 1;
    EXPECT_EQ(StreamSecurity::openDatagram(d.data(), d.size(), len, "nodec"), -1);
    std::string text = log.take();
    // The whole text is compared, which also proves that the successful opening logged nothing.
    // The last argument of openDatagram() appears as the sender's name.
    EXPECT_EQ(text,
              "transport_security_test: Datagram from nodea dropped: the datagram was received before.\n"
              "transport_security_test: Datagram from nodec dropped: the datagram's MAC does not match the cluster "
              "secret.\n");
#ifdef QV_HAVE_DATAGRAM_SECURITY
    // The framework's datagrams go through the same pair.
    EXPECT_TRUE(DatagramSecurity::active());
    EXPECT_EQ(DatagramSecurity::method(), SEC_QUARV);
    std::vector<unsigned char> f;
    ASSERT_EQ(DatagramSecurity::seal(payload.data(), payload.size(), f), 0);
    // Sealing adds exactly the trailer, so a datagram's size can be computed before it is sealed.
    EXPECT_EQ(f.size(), payload.size() + DatagramAuth::TrailerSize);
    EXPECT_EQ(DatagramSecurity::open(f.data(), f.size(), len, "nodea"), 0);
    EXPECT_EQ(len, payload.size());
    EXPECT_EQ(DatagramSecurity::open(f.data(), f.size(), len, "nodea"), -1);
    // Appended, so that the search for the secret at the end covers the messages of both layers.
    text += log.take();
#endif
    StreamSecurity::reset();
#ifdef QV_HAVE_DATAGRAM_SECURITY
    // The framework's layer follows the installed secret, so reset() switches it off as well.
    EXPECT_FALSE(DatagramSecurity::active());
#endif
    // Without a secret, sealing fails outright and does not hand back an unprotected datagram to
    // be sent.
    EXPECT_EQ(StreamSecurity::sealDatagram(payload.data(), payload.size(), d), -1);  // no secret, no datagram
    EXPECT_EQ(secretPieceIn(text, secretBytes), "");
}

}  // namespace
