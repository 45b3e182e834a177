// The transport between clusters: a TLS listener of the frame that admits
// only peers whose certificate carries an authorized cluster key, serves
// only its own commands, and goes on serving after it refused someone; and
// the key directory's checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/EOTCmd.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/SslContext.h"
#include "fwork/SslFileDesc.h"
#include "fwork/SslListenInfo.h"
#include "fwork/SslStreamQueue.h"
#include "fwork/RouteDaemon.h"
#include "thread/Thread.h"
#include <condition_variable>
#include "fwork/TransactionHeader.h"
#include "fwork/testing/EchoExchange.h"
#include "security/SslSecurity.h"
#include "sdo/stream/QvStream.h"

namespace fs = std::filesystem;

namespace {

// The one limit for all waits here, in milliseconds. ConnectionStream is given seconds, so
// tlsClient divides by 1000 and passes 120.
constexpr int kTimeoutMs = 120000;

// Answers one int with that int plus one, and notes the peer's cluster.
std::mutex g_lock;
// Written by the server's connection threads and read by the test thread, both under g_lock.
std::string g_peer_cluster;
// Raised on entry to the handler, before the request is read, so an unchanged count proves that a
// refused request never got that far.
std::atomic<int> g_served{0};

class ClusterEcho : public InboundTransAction {
public:
    ClusterEcho(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        // The identity is a matter of the connection, not of the general stream, hence the cast.
        // The name is stored before the answer goes out, so a client that has its answer can rely
        // on it.
        if (auto* cs = dynamic_cast<ConnectionStream*>(stream)) {
            std::lock_guard<std::mutex> g(g_lock);
            g_peer_cluster = cs->peerIdentity().cluster;
        }
        ++g_served;
        int v = 0;
        stream->decode();
        // A request of 5 is answered with 6. If the int can't be read or the answer can't be sent,
        // status_ 0 reports the transaction as failed.
        if (!stream->route(v) || !send_ack(v + 1)) status_ = 0;
    }
};

// Both commands have a working handler. When a listener made with {22} refuses 23, the cause is
// therefore the listener's own set of commands and not an empty place in the table.
class Daemon : public QvNetProcess {
public:
    Daemon() {
        initCommandTable();
        command_table->initCmd(22, "Echo", CommandDriver<ClusterEcho>::run);
        command_table->initCmd(23, "OtherEcho", CommandDriver<ClusterEcho>::run);
    }
    // The connection threads call the object's virtual functions until they end.
    ~Daemon() override { stopServing(); }
};

// One directory of cluster keys per cluster, made once for the suite: key
// making is slow.
struct Keys {
    std::string root;
    std::string dir(const char* cluster) const { return root + "/" + cluster; }
    std::string pub(const char* cluster) const { return dir(cluster) + "/" + SslSecurity::PublicKeyFile; }
    // The key of cluster as stored at another cluster: authorized("alpha", "beta") is the file
    // beta.pem in alpha's directory of authorized keys, and it lets beta in at alpha.
    std::string authorized(const char* at, const char* cluster) const {
        return dir(at) + "/" + SslSecurity::AuthorizedKeysDir + "/" + cluster + ".pem";
    }
};
// Set by SetUpTestSuite and deleted by TearDownTestSuite. The helpers below use it without a
// check, so they may run only between the two.
Keys* g_keys = nullptr;

// The mode is set explicitly because the key checks depend on it, and neither the source's mode
// nor the umask should decide it. A failed ASSERT leaves only this helper; the calling test goes
// on.
void copyFile(const std::string& from, const std::string& to, mode_t mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

// The context takes in the key directory as it is at this moment, so a test must arrange files and
// modes first. Later changes count only after readKeys().
std::shared_ptr<SslContext> contextOf(const char* cluster) {
    auto c = std::make_shared<SslContext>();
    std::string why;
    EXPECT_EQ(c->initializeSsl(g_keys->dir(cluster), "", cluster, why), 0) << why;
    return c;
}

// A client connection over TLS to port that accepts only a server of
// cluster; null when the TCP connection failed.
std::unique_ptr<ConnectionStream> tlsClient(int port, std::shared_ptr<const SslContext> ctx, const char* cluster) {
    const int fd = echo_exchange::connectLoopback(port);
    if (fd < 0) return nullptr;
    SslFileDesc* d = SslFileDesc::client(fd, std::move(ctx), cluster);
    // Without a descriptor object nobody else has taken over the socket, so it is closed here. A
    // peer that will be refused still gives a stream: the refusal shows when the handshake or the
    // first exchange fails.
    if (d == nullptr) {
        ::close(fd);
        return nullptr;
    }
    auto s = std::make_unique<ConnectionStream>(d, kTimeoutMs / 1000);
    s->securityMethod(SEC_SSL);
    return s;
}

// Null for a connection that isn't TLS. The callers pass only streams made by tlsClient, whose
// connection is an SslFileDesc, and so use the result directly.
SslFileDesc* tlsOf(ConnectionStream& s) { return dynamic_cast<SslFileDesc*>(s.connection()); }

// Sends command with 5 under security; the answer, or -1 when none came.
int echo(ConnectionStream& s, int command, int security = SEC_SSL) {
    TransactionHeader h;
    h.command = command;
    h.route = OutboundTransAction::makeRouteFlag(2, 12, command);
    h.version = 238;
    // The method claimed in the header is separate from the one the connection really uses, which
    // lets a test send a header that contradicts its transport.
    h.security = security;
    s.encode();
    int v = 5;
    // Header and value form one record, and endofrecord(TRUE) sends it at once. Without that flush
    // the request could stay in the buffer while the client waits for an answer.
    if (!h.route_header(s) || !xdr_int(s.xdrs(), &v) || !s.endofrecord(TRUE)) return -1;
    s.decode();
    int ack = -1;
    if (!xdr_int(s.xdrs(), &ack)) return -1;
    // Moves past the rest of the answer's record, so that the stream can carry another exchange,
    // such as the closing one in endByEot.
    s.skiprecord();
    return ack;
}

// Ends the connection as a queue does: command 0's header, then EOTCmd.
bool endByEot(ConnectionStream& s) {
    // The command is left at its initial value, which makes this the header of command 0. The
    // server counts a connection that ends without it as failed.
    TransactionHeader h;
    h.version = 238;
    h.security = SEC_SSL;
    s.encode();
    if (!h.route_header(s)) return false;
    EOTCmd eot(SockStream);
    return eot.executeCommand(&s) != 0;
}

// A plain request on a new connection: the answer, or -1 when the server
// closed the connection without one.
int plainEcho(int port, int security) {
    const int fd = echo_exchange::connectLoopback(port);
    // -2 keeps "could not connect" apart from "refused", which is -1. A test that expects a
    // refusal thus fails if the listener is gone.
    if (fd < 0) return -2;
    unsigned char req[sizeof echo_exchange::kRequest];
    std::memcpy(req, echo_exchange::kRequest, sizeof req);
    // Only this byte of the prepared request changes. It is the low byte of a big-endian int, so
    // the security value has to fit into one byte.
    req[19] = static_cast<unsigned char>(security);
    int rc = -1;
    if (::write(fd, req, sizeof req) == static_cast<ssize_t>(sizeof req)) {
        unsigned char ack[8];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof ack && (n = ::read(fd, ack + got, sizeof ack - got)) > 0) got += static_cast<size_t>(n);
        // The first four bytes are the record mark, the next four the answer in big-endian order:
        // 00 00 00 06 gives 6. Fewer than eight bytes mean the server closed early, and rc stays
        // -1.
        if (got == sizeof ack) rc = (ack[4] << 24) | (ack[5] << 16) | (ack[6] << 8) | ack[7];
    }
    ::close(fd);
    return rc;
}

bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // The condition is tried before the clock is looked at, so one that already holds succeeds
    // without a sleep. The steady clock keeps the limit independent of changes to the system time.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The key pairs are shared by the suite, but who trusts whom is set up anew for each test: SetUp
// copies the public keys in and TearDown empties the authorized directories. A test may therefore
// change them freely.
class SslTransport : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/fwork-ssl-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_keys = new Keys{dir};
        for (const char* c : {"alpha", "beta", "gamma"}) {
            std::string why;
            ASSERT_EQ(SslSecurity::makeClusterKeys(g_keys->dir(c), c, why), 0) << why;
        }
        std::ofstream(g_keys->root + "/hosts") << "127.0.0.1 sslnode.test sslnode\n";
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(g_keys->root, ec);
        delete g_keys;
        g_keys = nullptr;
    }
    void SetUp() override {
        setenv("QV_HOSTS_FILE", (g_keys->root + "/hosts").c_str(), 1);
        // Alpha and beta know each other; gamma knows alpha, but nobody
        // knows gamma.
        copyFile(g_keys->pub("beta"), g_keys->authorized("alpha", "beta"), 0644);
        copyFile(g_keys->pub("alpha"), g_keys->authorized("beta", "alpha"), 0644);
        // Because gamma accepts alpha's server, a failed connection from gamma to alpha comes from
        // alpha's refusal and not from the client's own check.
        copyFile(g_keys->pub("alpha"), g_keys->authorized("gamma", "alpha"), 0644);
    }
    void TearDown() override {
        unsetenv("QV_HOSTS_FILE");
        for (const char* c : {"alpha", "beta", "gamma"})
            for (const auto& e : fs::directory_iterator(g_keys->dir(c) + "/" + SslSecurity::AuthorizedKeysDir))
                fs::remove(e.path());
    }
    std::string peerCluster() {
        std::lock_guard<std::mutex> g(g_lock);
        return g_peer_cluster;
    }
};

TEST_F(SslTransport, AnAuthorizedClusterIsServedAndNamedAndEndsCleanly) {
    Daemon d;
    auto alpha = contextOf("alpha");
    // Port 0 lets the system choose; li->port() gives the real number once the listener has
    // started. The set {22} names the commands served on it.
    auto* li = new SslListenInfo(0, "ssl", alpha, {22});
    ASSERT_EQ(d.startListener(li), 0);
    // Machines outlive a single test in this process, so earlier failures may already be counted.
    // The test compares with this starting value; 0 fits when the machine isn't known yet.
    long failed = 0;
    if (Machine* m = Machine::find_machine("sslnode.test", 1)) {
        failed = m->transactionCounter().getData(FAILED_CONNECTIONS);
        m->rel_ref(nullptr);
    }
    struct Case {
        const char* client;
        const char* named;
    } cases[] = {
        {"beta", "beta"},
        // This cluster's own key is accepted and names this cluster.
        {"alpha", "alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        auto s = tlsClient(li->port(), contextOf(c.client), "alpha");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(echo(*s, 22), 6);
        EXPECT_EQ(peerCluster(), c.named);
        // The client knows whom it reached.
        EXPECT_EQ(tlsOf(*s)->peerCluster(), "alpha");
        EXPECT_TRUE(endByEot(*s));
    }
    // How a connection ended is settled only when its thread is done, so the counter is read after
    // the last thread has gone.
    ASSERT_TRUE(waitFor([&] { return d.connectionThreads() == 0; }));
    Machine* m = Machine::find_machine("sslnode.test", 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->transactionCounter().getData(FAILED_CONNECTIONS), failed) << "a connection did not end by command 0";
    m->rel_ref(nullptr);
}

TEST_F(SslTransport, StrangersAreRefusedWhileTheListenerServesOn) {
    Daemon d;
    auto* li = new SslListenInfo(0, "ssl", contextOf("alpha"), {22});
    ASSERT_EQ(d.startListener(li), 0);
    auto beta = contextOf("beta");
    auto gamma = contextOf("gamma");
    struct Case {
        const char* name;
        // Gives -1 for a refusal. The -2 of a failed connection doesn't pass as one.
        std::function<int()> attempt;
    } cases[] = {
        {"a key nobody authorized", [&] {
             auto s = tlsClient(li->port(), gamma, "alpha");
             return s ? echo(*s, 22) : -2;
         }},
        {"a plain client", [&] { return plainEcho(li->port(), SEC_NOT_SET); }},
        {"a plain client that claims SSL", [&] { return plainEcho(li->port(), SEC_SSL); }},
        {"TLS with another method in its header", [&] {
             // Beta is authorized, so the handshake can succeed; what must be refused is the
             // header, which names SEC_QUARV on a TLS connection.
             auto s = tlsClient(li->port(), beta, "alpha");
             return s ? echo(*s, 22, SEC_QUARV) : -2;
         }},
        {"a command the port does not serve", [&] {
             auto s = tlsClient(li->port(), beta, "alpha");
             return s ? echo(*s, 23) : -2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, since the successful request at the end of the previous case
        // has raised the count.
        const int before = g_served.load();
        EXPECT_EQ(c.attempt(), -1);
        EXPECT_EQ(g_served.load(), before) << "the refused request reached its handler";
        // The listener still serves an authorized cluster.
        auto s = tlsClient(li->port(), beta, "alpha");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(echo(*s, 22), 6);
    }
}

TEST_F(SslTransport, AClientRefusesAServerOfAnotherCluster) {
    Daemon d;
    auto* li = new SslListenInfo(0, "ssl", contextOf("alpha"), {22});
    ASSERT_EQ(d.startListener(li), 0);
    const int before = g_served.load();
    // Beta has alpha's key among its authorized ones, so the server's key is known. The refusal
    // rests on the name alone: the client asked for gamma and reached alpha.
    auto s = tlsClient(li->port(), contextOf("beta"), "gamma");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tlsOf(*s)->handshake(kTimeoutMs), -1);
    EXPECT_NE(tlsOf(*s)->why().find("the server is cluster alpha, not gamma"), std::string::npos)
        << tlsOf(*s)->why();
    // The refused connection must stay unusable: a request tried on it all the same gets no answer
    // and reaches no handler.
    EXPECT_EQ(echo(*s, 22), -1);
    EXPECT_EQ(g_served.load(), before);
}

TEST_F(SslTransport, APlainPortRefusesAnSslHeader) {
    Daemon d;
    auto* li = new InetListenInfo(0, "plain");
    ASSERT_EQ(d.startListener(li), 0);
    // Shows first that the port serves this very request. The next one differs only in its
    // security byte, so that byte must be the reason for the refusal.
    EXPECT_EQ(plainEcho(li->port(), SEC_NOT_SET), 6);
    EXPECT_EQ(plainEcho(li->port(), SEC_SSL), -1);
}

TEST_F(SslTransport, RereadKeysSwapTheAuthorizedSetWhole) {
    Daemon d;
    auto alpha = contextOf("alpha");
    auto* li = new SslListenInfo(0, "ssl", alpha, {22});
    ASSERT_EQ(d.startListener(li), 0);
    auto gamma = contextOf("gamma");
    auto beta = contextOf("beta");
    // Opens a new connection on each call, so the server judges the client again by the keys it
    // holds at that time.
    auto served = [&](std::shared_ptr<SslContext>& ctx) {
        auto s = tlsClient(li->port(), ctx, "alpha");
        return s ? echo(*s, 22) : -2;
    };
    EXPECT_EQ(served(gamma), -1);
    // Gamma added and beta taken away by the administrators.
    copyFile(g_keys->pub("gamma"), g_keys->authorized("alpha", "gamma"), 0644);
    fs::remove(g_keys->authorized("alpha", "beta"));
    // Rereads the directory into the context the running listener already uses. One authorized key
    // is left, gamma's, hence 1; the listener isn't restarted and the clients' contexts don't
    // change.
    EXPECT_EQ(alpha->readKeys(), 1);
    EXPECT_EQ(served(gamma), 6);
    EXPECT_EQ(peerCluster(), "gamma");
    EXPECT_EQ(served(beta), -1);
}

// The peer's cluster as the context names it from a certificate file.
std::string clusterOfCert(const SslContext& ctx, const char* cluster) {
    FILE* f = std::fopen((g_keys->dir(cluster) + "/" + SslSecurity::CertificateFile).c_str(), "r");
    // The texts in parentheses differ from the empty name that clusterOf gives for an unknown key,
    // so a missing or unreadable certificate can't pass for a key that was left out.
    if (!f) return "(no certificate)";
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::string c = x ? ctx.clusterOf(x) : "(unreadable)";
    // X509_free accepts null, so the unreadable case needs no branch of its own.
    X509_free(x);
    return c;
}

TEST_F(SslTransport, UnsafeOrForeignAuthorizedKeysAreLeftOut) {
    const std::string adir = g_keys->dir("alpha") + "/" + SslSecurity::AuthorizedKeysDir;
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"writable by others", [&] { copyFile(g_keys->pub("gamma"), adir + "/gamma.pem", 0666); }},
        {"writable by the group", [&] { copyFile(g_keys->pub("gamma"), adir + "/gamma.pem", 0664); }},
        {"a private key", [&] {
             // The mode 0600 is strict enough, so what has to keep this file out is its content.
             // The same holds for the certificate below with 0644.
             copyFile(g_keys->dir("gamma") + "/" + SslSecurity::PrivateKeyFile, adir + "/gamma.pem", 0600);
         }},
        {"a certificate", [&] {
             copyFile(g_keys->dir("gamma") + "/" + SslSecurity::CertificateFile, adir + "/gamma.pem", 0644);
         }},
        {"a link to a key", [&] {
             // The link points to a sound public key with a proper mode; being a link is the only
             // thing wrong with it.
             fs::create_symlink(g_keys->pub("gamma"), adir + "/gamma.pem");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's file. create_symlink would fail on an existing name, and a
        // copy onto a link would write into the key it points to. Removing a file that isn't there
        // is no error.
        fs::remove(adir + "/gamma.pem");
        c.make();
        auto alpha = contextOf("alpha");
        EXPECT_EQ(clusterOfCert(*alpha, "gamma"), "");
        // The sound key beside it is still taken.
        EXPECT_EQ(clusterOfCert(*alpha, "beta"), "beta");
        EXPECT_EQ(alpha->readKeys(), 1);
    }
    fs::remove(adir + "/gamma.pem");
    // A directory others may write gives no key at all.
    ASSERT_EQ(::chmod(adir.c_str(), 0777), 0);
    auto alpha = contextOf("alpha");
    ::chmod(adir.c_str(), 0755);
    EXPECT_EQ(clusterOfCert(*alpha, "beta"), "");
    // The cluster's own key doesn't depend on the authorized directory, so the context is still
    // set up and still knows alpha.
    EXPECT_EQ(clusterOfCert(*alpha, "alpha"), "alpha");
}

TEST_F(SslTransport, AKeyDirectoryThatIsNotSafeFailsTheSetUp) {
    const std::string src = g_keys->dir("beta");
    const std::string dir = g_keys->root + "/broken";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        // A part of the reason that initializeSsl must report, so that a case can't pass by
        // failing for some other cause.
        const char* names;
    } cases[] = {
        {"no directory", [&] { fs::remove_all(dir); }, "does not exist"},
        {"a directory others may write", [&] { ::chmod(dir.c_str(), 0777); }, "written by group or others"},
        {"a directory the group may write", [&] { ::chmod(dir.c_str(), 0775); }, "written by group or others"},
        {"no private key", [&] { fs::remove(dir + "/cluster_key.pem"); }, "cluster_key.pem"},
        {"a private key others may read", [&] { ::chmod((dir + "/cluster_key.pem").c_str(), 0644); },
         "open to group or others"},
        {"a private key not root's", [&] { (void)!::chown((dir + "/cluster_key.pem").c_str(), 1, 1); },
         "not owned by root"},
        {"no certificate", [&] { fs::remove(dir + "/cluster_cert.pem"); }, "cluster_cert.pem"},
        {"another cluster's certificate",
         [&] { copyFile(g_keys->dir("gamma") + "/cluster_cert.pem", dir + "/cluster_cert.pem", 0644); },
         "does not match the cluster key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy of beta's keys with proper modes, so that spoil()
        // introduces the one fault under test.
        fs::remove_all(dir);
        fs::copy(src, dir, fs::copy_options::recursive);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((dir + "/cluster_key.pem").c_str(), 0600), 0);
        c.spoil();
        SslContext ctx;
        std::string why;
        EXPECT_EQ(ctx.initializeSsl(dir, "", "beta", why), -1);
        EXPECT_NE(why.find(c.names), std::string::npos) << why;
        // The reason names files, never what they hold.
        EXPECT_EQ(why.find("BEGIN"), std::string::npos) << why;
        // After a failed set-up the context has to stay unusable: it makes no server session and
        // can't reread keys.
        EXPECT_EQ(ctx.newServer(), nullptr);
        EXPECT_EQ(ctx.readKeys(), -1);
    }
    fs::remove_all(dir);
    SslContext ctx;
    std::string why;
    EXPECT_EQ(ctx.initializeSsl(src, "NO_SUCH_SUITE", "beta", why), -1);
    EXPECT_NE(why.find("cipher"), std::string::npos) << why;
    // The same context that just failed over its cipher is set up again with a real TLS 1.3 suite:
    // a failed attempt doesn't rule out a later one.
    EXPECT_EQ(ctx.initializeSsl(src, "TLS_AES_256_GCM_SHA384", "beta", why), 0) << why;
}

// Sends 5 through a queue and keeps the answer; reInit gives up at once.
struct Outcome {
    // Guards the fields below, which EchoOut changes while the test thread waits for them.
    std::mutex m;
    std::condition_variable cv;
    // An ack of -99 means do_command never ran to its end, -1 that the exchange failed, and
    // another value is the server's answer.
    int ack = -99, reinits = 0, deaths = 0;
    template <class F>
    bool waitFor(F done) {
        // The condition is evaluated with the mutex held, so it may read the fields but must not
        // lock m itself.
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(kTimeoutMs), done);
    }
};

// Once queued, the object belongs to the queue, and its destructor is what tells the test that the
// queue has finished with it. It keeps only a reference, so the Outcome has to outlive it.
class EchoOut : public OutboundTransAction {
public:
    explicit EchoOut(Outcome& o) : OutboundTransAction(22, SockStream), o_(o) {
        origin(QV_XactSchedd);
        destination(QV_XactSchedd);
    }
    ~EchoOut() override { note([](Outcome& o) { ++o.deaths; }); }
    // The server is in this process: its handler takes the control token,
    // which the sender must not hold meanwhile.
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        int v = 5, ack = -99;
        stream->encode();
        // The request must be flushed before the answer is awaited; a failure at any step skips
        // the rest and is noted as -1.
        const bool ok = xdr_int(stream->xdrs(), &v) && stream->endofrecord(TRUE) && receive_ack(ack);
        if (!ok) status_ = 0;
        note([&](Outcome& o) { o.ack = ok ? ack : -1; });
    }
    int reInit(int) override {
        note([](Outcome& o) { ++o.reinits; });
        // DEQUEUE makes the queue drop the transaction after the first failed connection, so the
        // case for the wrong cluster ends without retries.
        return DEQUEUE;
    }

private:
    template <class F>
    void note(F f) {
        {
            std::lock_guard<std::mutex> g(o_.m);
            f(o_);
        }
        o_.cv.notify_all();
    }
    Outcome& o_;
};

TEST_F(SslTransport, AQueueReachesOnlyTheClusterItIsFor) {
    Daemon d;
    auto* li = new SslListenInfo(0, "ssl", contextOf("alpha"), {22});
    ASSERT_EQ(d.startListener(li), 0);
    auto beta = contextOf("beta");
    Machine* m = Machine::get_machine("sslnode.test");
    ASSERT_NE(m, nullptr);
    struct Case {
        const char* cluster;
        int ack;
    } cases[] = {
        {"alpha", 6},
        // The server is alpha: a queue meant for gamma sends nothing there.
        {"gamma", -99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cluster);
        const int before = g_served.load();
        Outcome o;
        MachineQueue* q = new SslStreamQueue("ssl", li->port(), beta, c.cluster);
        ASSERT_EQ(q->enQueue(new EchoOut(o), m), 1);
        // Waits for the destructor and not for an ack, because a transaction that is never sent
        // gets no ack but is still destroyed.
        ASSERT_TRUE(o.waitFor([&] { return o.deaths == 1; }));
        EXPECT_EQ(o.ack, c.ack);
        // A connection refused by the client's own check comes back as exactly one reInit; a
        // served one needs none.
        EXPECT_EQ(o.reinits, c.ack == 6 ? 0 : 1);
        if (c.ack == 6) EXPECT_EQ(peerCluster(), "beta");
        else EXPECT_EQ(g_served.load(), before);
        // The queue is drained before its reference is given up, and both happen while the Outcome
        // is still in scope.
        q->drain();
        q->rel_ref(nullptr);
    }
    m->rel_ref(nullptr);
}

}  // namespace
