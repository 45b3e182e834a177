/*
 * Puts one cluster secret through loading, the handshake, user credentials, parameter seals and
 * datagrams, on accepting and refusing paths, and then searches what came out for pieces of that
 * secret. Output gathers in four places: the captured log, stdout, stderr, and a string that
 * collects returned texts and bytes meant for the wire. The raw key bytes are read straight from
 * the file beforehand to serve as the search pattern. Captures start before the first load and are
 * read back only after the last library call.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "security/ClusterSecret.h"
#include "security/DatagramAuth.h"
#include "security/Handshake.h"
#include "security/ParmsSeal.h"
#include "security/ReplayCache.h"
#include "security/SecuritySetting.h"
#include "security/UserCredential.h"
#include "security/tests/RecordPipe.h"
#include "security/tests/SecretForms.h"
#include "thread/tests/LogCapture.h"

namespace {

TEST(NoSecretInOutput, NothingTheLibraryPrintsOrReportsHoldsTheSecret) {
    char tmpl[] = "/tmp/no_secret_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, path = dir + "/secret";
    ASSERT_EQ(ClusterSecret::create(path.c_str(), 64), 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    const std::string secretBytes = raw.str();
    // A short read would make the later searches look for the wrong bytes and pass for no reason.
    ASSERT_EQ(secretBytes.size(), 64u);

    LogCapture cap(~0ULL);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string reported;  // every text the library hands back

    ClusterSecret s;
    std::string why;
    ASSERT_TRUE(s.load(path.c_str(), why));
    // Read permission for group and others makes the second load fail, so why holds the text of a
    // refusal about the real secret file.
    chmod(path.c_str(), 0644);
    ClusterSecret refused;
    EXPECT_FALSE(refused.load(path.c_str(), why));
    reported += why;

    const std::string wrongKey(64, 'w');
    ClusterSecret wrong(wrongKey.data(), wrongKey.size());
    HandshakeHeader h{31, 0x12000001u, 238, 1};
    // The first pass gives both ends the same secret; the second gives the server 64 bytes of 'w',
    // so the texts and traffic of a failed handshake are collected too.
    for (const ClusterSecret* serverKey : {&s, &wrong}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        RecordPipe client(sv[0]);
        RecordPipe server(sv[1]);
        // Each end waits for the other's records, so the server needs its own thread. It has to
        // take the mode off the stream before runServer, and it refers to locals of this
        // iteration, which srv.get() below keeps valid until it is done.
        auto srv = std::async(std::launch::async, [&] {
            int32_t mode;
            Handshake::readMode(server, mode);
            Handshake::Result r = Handshake::runServer(server, *serverKey, h);
            server.closeFd();
            return r;
        });
        Handshake::Result c = Handshake::runClient(client, s, h);
        if (c == Handshake::Ok) client.endRecord();
        // Closing comes before srv.get(), so that a server still waiting to read meets the end of
        // the stream instead of blocking the test.
        client.closeFd();
        reported += Handshake::resultText(c);
        reported += Handshake::resultText(srv.get());
        for (const auto& r : client.sent) reported.append(r.begin(), r.end());  // the wire itself
    }

    UserCredential cred;
    ASSERT_TRUE(cred.issue(s, 1, 1, "alice", "node1", "node2", 1000));
    std::vector<unsigned char> wire;
    cred.encode(wire);
    reported.append(wire.begin(), wire.end());
    ReplayCache cache;
    for (const ClusterSecret* k : {&s, &wrong}) reported += UserCredential::resultText(cred.verify(*k, cache, "node1", "node2", 1000));

    std::vector<unsigned int> seal;
    ASSERT_TRUE(ParmsSeal::seal(s, 58, 0, "root", 1000, seal));
    reported += ParmsSeal::resultText(ParmsSeal::check(wrong, 58, 0, "root", 1000, seal, 1000, 600));

    std::vector<unsigned char> dg;
    ASSERT_TRUE(DatagramAuth::seal(s, "hello", 5, 1000, dg));
    reported.append(dg.begin(), dg.end());
    size_t len;
    reported += DatagramAuth::resultText(DatagramAuth::open(wrong, cache, dg.data(), dg.size(), 1000, len));
    SecuritySetting::refuseUnsupported("Quarv_master", "1", 1, "VKSEC");

    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::string log = cap.take();
    EXPECT_FALSE(log.empty());  // the capture did see output
    // A control for the search: nine secret bytes from offset 20, written as 18 hex digits behind
    // an "x", must be found. Without it, a finder that matched nothing would make the four checks
    // below pass.
    ASSERT_NE(secretPieceIn("x" + hexOf(secretBytes.substr(20, 9), true), secretBytes), "");  // the finder finds
    EXPECT_EQ(secretPieceIn(log, secretBytes), "");
    EXPECT_EQ(secretPieceIn(out, secretBytes), "");
    EXPECT_EQ(secretPieceIn(err, secretBytes), "");
    EXPECT_EQ(secretPieceIn(reported, secretBytes), "");
    std::filesystem::remove_all(dir);
}

}  // namespace
