// Quarv_schedd takes over jobs of a fenced schedd from the move command
// stand-in: each job's result reaches the command, and resets owed to the
// managers go out once, with the last job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScheddNode.h"
#include "fwork/AllCommands.h"
#include "net/ChildProgram.h"

namespace {

int received(Peer& p, int command) {
    int n = 0;
    for (const Received& r : p.received()) n += r.command == command;
    return n;
}

}  // namespace

TEST(ScheddSpoolMove, MovedJobsAreAnsweredAndOwedResetsGoOutWithTheLastJob) {
    ScheddNode node;
    int asked = 0;
    // The central manager does not know the first job: resets are owed.
    node.cm.on(MoveSpoolJobsCmd, [&asked](Exchange& x) { x.answer(++asked == 1 ? 2 : 1); });
    node.cm.on(ScheddInfoTransaction, [](Exchange& x) { x.answer(0); });
    node.rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
    node.startManagers();
    node.config_text += "SCHEDD_INTERVAL = 300\n";
    ASSERT_TRUE(node.startAndWait()) << ScheddNode::read(node.root + "/stderr");
    // The start-up resets come first.
    for (int i = 0; i < 800 && (received(node.cm, ScheddResetCmd) < 1 || received(node.rm, ScheddResetCmd) < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const int cm_resets = received(node.cm, ScheddResetCmd), rm_resets = received(node.rm, ScheddResetCmd);
    ASSERT_EQ(cm_resets, 1);
    ASSERT_EQ(rm_resets, 1);

    ChildProgram mover({QV_MOVESPOOL_PROGRAM, "-p", std::to_string(node.port), "-h", "127.0.0.61", "-f", "fenced62",
                        "-n", "5", "-j", "2", "-s", "2"});
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < 4 && mover.readLine(line, 30000)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << mover.errorOutput() << ScheddNode::read(node.log());
    EXPECT_EQ(lines[0], "job fenced62.5 answers 1 1 1 1");
    EXPECT_EQ(lines[1], "job fenced62.6 answers 1 1 1 1");
    EXPECT_EQ(lines[2], "result fenced62.5 0 1 The records for job fenced62.5@sched61 were successfully transferred.");
    EXPECT_EQ(lines[3], "result fenced62.6 0 1 The records for job fenced62.6@sched61 were successfully transferred.");
    EXPECT_EQ(mover.wait(), 0);
    for (int i = 0; i < 800 && (received(node.cm, ScheddResetCmd) < 2 || received(node.rm, ScheddResetCmd) < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(received(node.cm, ScheddResetCmd), 2);
    EXPECT_EQ(received(node.rm, ScheddResetCmd), 2);
    EXPECT_TRUE(node.cm.waitForCount(2, MoveSpoolJobsCmd));
    EXPECT_EQ(received(node.cm, MoveSpoolJobsCmd), 2);
    EXPECT_EQ(node.stop(SIGTERM), 0);
}
