// The schedd's log: for its owner and group only, kept to its maximum size
// by moving it to "<log>.old", and a peer's huge string in it cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ScheddNode.h"
#include "fwork/RouteDaemon.h"
#include "standins/peer/PeerConnection.h"

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t expectedLogMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0640 & ~mask;
}

// A send-executable request for step sid; true when the schedd took the
// request (it answers, then ends the transaction).
bool sendExecutable(ScheddNode& node, const std::string& sid) {
    auto c = PeerConnection::tcp("127.0.0.61", node.port, "127.0.0.62");
    if (!c || !c->send(Outgoing(SendExecutableCmd).from(QV_XactStartd).to(QV_XactSchedd).putString(sid)))
        return false;
    return c->endOfTransmission();
}

TEST(ScheddLog, IsForOwnerAndGroupRotatesAtItsMaximumAndCutsAPeersHugeString) {
    constexpr long kMax = 16384;
    ScheddNode node;
    node.config_text += "MAX_SCHEDD_LOG = " + std::to_string(kMax) + "\n";
    ASSERT_TRUE(node.startAndWait()) << ScheddNode::read(node.root + "/stderr");
    EXPECT_EQ(modeOf(node.log()), expectedLogMode());

    // 64 MiB of step id: one short line that still tells the size.
    const std::string huge(64u << 20, 'x');
    ASSERT_TRUE(sendExecutable(node, huge));
    const std::string cut = "SEND_EXECUTABLE: Invalid step " + std::string(256, 'x') + "... (67108864 bytes).\n";
    ASSERT_TRUE(node.waitFor(node.log(), cut)) << ScheddNode::read(node.log()).substr(0, 4000);
    EXPECT_LT(std::filesystem::file_size(node.log()), static_cast<uintmax_t>(kMax));

    // Past the maximum the log moves to .old and starts again.
    const std::string old = node.log() + ".old";
    for (int i = 0; i < 400 && !std::filesystem::exists(old); ++i)
        ASSERT_TRUE(sendExecutable(node, "node.example." + std::to_string(i) + std::string(200, 'y')));
    ASSERT_TRUE(std::filesystem::exists(old));
    ASSERT_TRUE(sendExecutable(node, "after.the.move"));
    EXPECT_TRUE(node.waitFor(node.log(), "SEND_EXECUTABLE: Invalid step after.the.move.\n"));
    EXPECT_LE(std::filesystem::file_size(node.log()), static_cast<uintmax_t>(kMax));
    EXPECT_LE(std::filesystem::file_size(old), static_cast<uintmax_t>(kMax));
    EXPECT_EQ(modeOf(node.log()), expectedLogMode());
    EXPECT_EQ(modeOf(old), expectedLogMode());
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
