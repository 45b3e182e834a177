// The refresh from the masters' configuration service, with peers playing
// the service on loopback. The test runs in a network namespace of its own,
// so the service's own port (9601) is the test's alone.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/QvConfigStats.h"
#include "configurator/tests/RefreshFixture.h"
#include "fwork/AllCommands.h"
#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Peer.h"
#include "util/testing/OwnNetwork.h"

namespace {

using cfgtest::has;
using cfgtest::Result;

// A service's answer with these buffers: ack 0, their count, then each as
// a counted byte string.
Outgoing bufferAnswer(const std::vector<std::string>& bufs) {
    // The callback captures bufs by value, so the answer stays usable after the caller's vector is
    // gone; serve keeps such an answer inside a handler.
    return Outgoing::record().putInt(0).putInt(static_cast<int>(bufs.size())).put([bufs](QvStream& s) {
        for (const std::string& b : bufs) {
            datum d;
            // The datum only borrows the string's bytes, so there is nothing to free after
            // routing.
            d.dptr = const_cast<char*>(b.data());
            d.dsize = static_cast<int>(b.size());
            if (!s.route(&d)) return false;
        }
        return true;
    });
}

// Two listening peers, a as cfga and b as cfgb, stand for the masters; cfgc and cfgd have
// addresses but no listener, so they play servers that are down. SetUp takes the reference data
// from a run on the files, then points the master file at the servers, and each test chooses what
// the peers answer.
class ServerSource : public cfgtest::RefreshFixture {
protected:
    void SetUp() override {
        cfgtest::RefreshFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        // This comes before the listenTcp calls below, since the peers must bind port 9601 inside
        // the test's own network.
        ASSERT_TRUE(qvtest::ownLoopbackNetwork()) << "the service's port must be the test's own";
        const std::string hosts = box.dir + "/hosts";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything looks up a name in it.
        std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.81 cfga\n127.0.0.82 cfgb\n127.0.0.83 cfgc\n"
                                "127.0.0.84 cfgd\n";
        // Kept for TearDown, which takes an empty saved_hosts to mean that the variable was not
        // set.
        if (const char* h = std::getenv("QV_HOSTS_FILE")) saved_hosts = h;
        setenv("QV_HOSTS_FILE", hosts.c_str(), 1);
        const std::string secret = box.dir + "/secret";
        ASSERT_EQ(ClusterSecret::create(secret.c_str()), 0);
        setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
        ASSERT_EQ(StreamSecurity::setupDaemon(), 0);
        ASSERT_EQ(a.listenTcp("127.0.0.81", 9601), 9601);
        ASSERT_EQ(b.listenTcp("127.0.0.82", 9601), 9601);

        // What a master would serve: the eight buffers of these files, as a
        // parent gets them.
        files_tree = filesTree();
        const std::string records = box.dir + "/records";
        const int fd = open(records.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const Result r = run({"-r"}, {}, fd);
        close(fd);
        ASSERT_EQ(r.rc, 0) << r.err;
        int count = 0;
        SimpleVector<datum> got(0, 5);
        ASSERT_TRUE(cfgtest::readParentRecords(records, count, got));
        ASSERT_EQ(count, 8);
        // Pointer and length are both passed, so the bytes are copied whole, zero bytes included,
        // and the datums can be cleared right after.
        for (int i = 0; i < count; ++i) eight.emplace_back(got[i].dptr, got[i].dsize);
        clearDatumList(got);
        // Nothing may stay under this key from the setup, or written() could report a segment that
        // the test's own run did not make.
        shmtest::removeKey(box.generation(1));
        // The switch to server hosts comes last because the run above had to take its
        // configuration from the files.
        servers("cfga cfgb");
    }
    void TearDown() override {
        a.stop();
        b.stop();
        StreamSecurity::reset();
        unsetenv(StreamSecurity::SecretFileVariable);
        if (saved_hosts.empty())
            unsetenv("QV_HOSTS_FILE");
        else
            setenv("QV_HOSTS_FILE", saved_hosts.c_str(), 1);
    }

    void servers(const std::string& names) { master("QuarvUserid = root\nQuarvServerHosts = " + names + "\n"); }
    void serve(Peer& p, const std::vector<std::string>& bufs) {
        const Outgoing answer = bufferAnswer(bufs);
        p.on(RawCfgCmd, [answer](Exchange& x) { x.reply(answer); });
    }
    // False both when there is no segment to read and when the one found is not complete.
    bool written() {
        QvShmImage im;
        return image(box.generation(1), im) && im.complete();
    }

    Peer a, b;
    std::vector<std::string> eight;
    std::string files_tree, saved_hosts;
};

TEST_F(ServerSource, EightBuffersAreWrittenAndDeregistrationReachesTheServer) {
    serve(a, eight);
    const Result r = run({});
    ASSERT_EQ(r.rc, 0) << r.err;
    QvShmImage im;
    ASSERT_TRUE(image(box.generation(1), im));
    ASSERT_TRUE(im.complete());
    SimpleVector<datum> six(0, 5);
    ASSERT_TRUE(segmentBuffers(im, six));
    string err;
    std::shared_ptr<ConfigTree> back = QvConfigBuffers::decodeShmBuffers(six, err);
    // The datums are cleared before the assertion, so a failed decode does not leak them; the tree
    // is still used afterwards.
    clearDatumList(six);
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(cfgtest::canonical(*back), files_tree);
    EXPECT_NE(back->stanza(STANZA_CLUSTER, "qv_cluster"), nullptr);
    QvConfigStats stats;
    ASSERT_EQ(im.sourceData(stats), 1);
    EXPECT_EQ(stats._kind, QvConfigStats::SERVER_STATS);
    EXPECT_TRUE(a.waitForCount(1, RawCfgCmd));
    // cfga is named first and answers, so cfgb must not be contacted at all.
    EXPECT_EQ(b.received().size(), 0u);

    // The delete mode deregisters the host at the first server.
    const Result d = run({"-d"});
    EXPECT_EQ(d.rc, 0) << d.err;
    std::optional<Received> got = a.next(DeregisterHostCmd);
    ASSERT_TRUE(got) << d.err;
    EXPECT_TRUE(got->body.empty());
    EXPECT_EQ(modeOf(box.generation(1)), -1);
}

// Each case must end with exit code 8, a line naming cfga's particular trouble, a general error
// and no segment. A count of -2 ends in the same general error as having no daemon; the other
// cases end in the one about unreadable buffers.
TEST_F(ServerSource, AnswersWithoutEightBuffersEndWith8) {
    std::vector<std::string> seven = eight;
    seven.pop_back();
    struct Case {
        const char* name;
        Outgoing answer;
        const char* logged;
        const char* error;
    };
    const char* const no_buffers = ": Failed to read configuration data from raw configuration buffers.\n";
    const char* const no_daemon =
        ": No Quarvel daemon is available on the configuration hosts to provide configuration data for this node.\n";
    const Case cases[] = {
        {"not a database source", Outgoing::record().putInt(-1),
         " Quarvel on cfga is not configured to use a database.\n", no_buffers},
        {"seven buffers", bufferAnswer(seven),
         ": cfga sent 7 raw configuration buffers, 8 were expected.\n", no_buffers},
        {"no statistics", Outgoing::record().putInt(-2),
         " The master daemon on cfga was unable to provide configuration statistics.\n", no_daemon},
        {"a buffer that does not decode", bufferAnswer(std::vector<std::string>(8, "junk")),
         ": Received raw buffer from cfga.\n", no_buffers},
    };
    // With cfga as the only server, no second host can make up for the bad answer.
    servers("cfga");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outgoing answer = c.answer;
        a.on(RawCfgCmd, [answer](Exchange& x) { x.reply(answer); });
        const Result r = run({});
        EXPECT_EQ(r.rc, 8) << r.err;
        EXPECT_TRUE(has(r.err, c.logged)) << r.err;
        EXPECT_TRUE(has(r.err, c.error)) << r.err;
        EXPECT_FALSE(written());
    }
}

// Nothing listens at cfgc, so the run has to move on to cfgb to succeed.
TEST_F(ServerSource, TheNextServerServesWhenTheFirstIsDown) {
    serve(b, eight);
    servers("cfgc cfgb");
    const Result r = run({});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(written());
    EXPECT_TRUE(b.waitForCount(1, RawCfgCmd));
}

TEST_F(ServerSource, NoServerAnswering) {
    servers("cfgc cfgd");
    const Result r = run({});
    EXPECT_EQ(r.rc, 8) << r.err;
    EXPECT_TRUE(has(r.err, ": No Quarvel daemon is available on the configuration hosts to provide configuration "
                           "data for this node.\n"))
        << r.err;
    EXPECT_FALSE(written());
}

// "-s" allows five attempts round the servers; without it each has one.
TEST_F(ServerSource, RegistrationRaisesTheAttemptLimitToFive) {
    a.on(RawCfgCmd, [](Exchange& x) { x.answer(-2); });
    b.on(RawCfgCmd, [](Exchange& x) { x.answer(-2); });
    struct Case {
        std::vector<std::string> args;
        size_t at_a, at_b;
    };
    // Five attempts taken in turn go a, b, a, b, a, which is three at cfga and two at cfgb.
    const Case cases[] = {{{}, 1, 1}, {{"-s"}, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no -s" : "-s");
        // The peers' records grow over both cases, so each case counts from where the last ended:
        // with "-s", cfga starts at 1 and must reach 4.
        const size_t a0 = a.received().size(), b0 = b.received().size();
        const Result r = run(c.args);
        EXPECT_EQ(r.rc, 8) << r.err;
        EXPECT_TRUE(a.waitForCount(a0 + c.at_a, RawCfgCmd));
        EXPECT_TRUE(b.waitForCount(b0 + c.at_b, RawCfgCmd));
        // Reaching the count is not enough; equality also shows that no attempt was made beyond
        // the limit.
        EXPECT_EQ(a.received().size(), a0 + c.at_a);
        EXPECT_EQ(b.received().size(), b0 + c.at_b);
    }
}

}  // namespace
