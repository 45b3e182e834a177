// qvrchgmstat as a program: its options, and the power mode requests a peer
// playing the resource manager receives and answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrchgmstat/QvrchgmstatMessages.h"
#include "commands/qvrchgmstat/tests/AdminTestbed.h"
#include "fwork/AllCommands.h"
#include "standins/peer/Peer.h"

namespace {

namespace M = QvrchgmstatMsg;

// One power mode request as the peer received it, with fields in the order they are read. The -1
// defaults differ from the values the tests expect.
struct Request {
    int source = -1, operation = -1;
    std::vector<std::string> hosts;
    // True only if each read succeeded and nothing was left over in the body.
    bool whole = false;
};

// Reads two integers, a host count and that many strings. The loop also stops at the first failed
// read, so a wrong count cannot keep it running.
Request decode(const Received& r) {
    Request q;
    BodyReader b = r.reader();
    q.source = b.readInt();
    q.operation = b.readInt();
    const int n = b.readInt();
    for (int i = 0; i < n && b.ok(); ++i) q.hosts.push_back(b.readString());
    q.whole = b.ok() && b.atEnd();
    return q;
}

// Runs the built command against a peer in this process that plays the resource manager. Each test
// sets answer or hang_up before a run, since the handler reads them when the request arrives.
class Qvrchgmstat : public ::testing::Test {
protected:
    // The testbed comes first because it sets environment variables that must be in place before
    // the peer's thread starts. The configuration comes last because it needs the port the peer
    // was given.
    void SetUp() override {
        bed.setUp();
        port = resd.listenTcp("127.0.0.1");
        ASSERT_GT(port, 0);
        resd.on(ChangePowerModeCmd, [this](Exchange& x) {
            if (hang_up) {
                x.hangUp();
                return;
            }
            // The reply is the number of texts followed by the texts. The count comes from answer,
            // not from the request, so a test can send one that does not match the hosts.
            Outgoing o = Outgoing::record();
            o.putInt(static_cast<int>(answer.size()));
            for (const std::string& t : answer) o.putString(t);
            x.reply(o);
        });
        bed.configure({{"RESOURCE_MGR_LIST", "node1"}, {"RESOURCE_MGR_STREAM_PORT", std::to_string(port)}});
    }
    void TearDown() override {
        // The peer is stopped before the testbed restores the environment its thread may read.
        resd.stop();
        bed.tearDown();
    }

    admtest::Testbed bed{QV_QVRCHGMSTAT, "qvrchgmstat"};
    Peer resd;
    int port = -1;
    std::vector<std::string> answer;
    bool hang_up = false;
};

TEST_F(Qvrchgmstat, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr);
    cmdtest::expectCatalogHolds(path, M::All);
}

// Covers command lines that print and exit on their own. A -? after complete options still wins
// with code 0, while a missing or unknown mode, a missing -h or a stray word gives the usage and
// code 1.
TEST_F(Qvrchgmstat, OptionsThatEndBeforeAnyRequest) {
    const std::string usage = bed.named(M::Usage);
    const std::string help = usage + "\n" + M::Help + "\n\n";
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } const cases[] = {
        {{"-?"}, 0, usage},
        {{"-h", "node2", "-m", "resume", "-?"}, 0, usage},
        {{"-H"}, 0, help},
        {{}, 1, usage},
        {{"-h", "node2"}, 1, usage},
        {{"-m", "resume"}, 1, usage},
        {{"-h", "node2", "-m", "standby"}, 1, usage},
        {{"-h", "node2", "-m"}, 1, usage},
        {{"-h", "node2", "-m", ""}, 1, usage},
        {{"-h", "node2", "-m", "resume", "-x"}, 1, usage},
        {{"node2", "-m", "resume"}, 1, usage},
        {{"-h", "-m", "resume"}, 1, bed.named(M::NoHostList.text) + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(admtest::shown(c.args));
        const cfgtest::Result r = bed.run(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    const cfgtest::Result v = bed.run({"-v"});
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.out.rfind("qvrchgmstat ", 0), 0u) << v.out;
    // The peer was configured and listening throughout, so an empty record shows that none of
    // these runs sent a request.
    EXPECT_TRUE(resd.received().empty());

    // No resource manager configured.
    bed.configure({});
    const cfgtest::Result r = bed.run({"-h", "node2", "-m", "resume"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvrchgmstat: The resource manager is not defined in the Quarvel configuration file.\n");
}

// Each case gives the command line, the peer's answer and the expected output. With "has running
// jobs" for the second of two hosts, node2 is listed as suspended, node3 as failed with that
// reason, and the exit code is 1.
TEST_F(Qvrchgmstat, TheResourceManagersAnswerDecidesTheListsAndTheExitCode) {
    const std::string ok2 = "qvrchgmstat: The following nodes were successfully ";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int operation;
        std::vector<std::string> answer;
        int rc;
        std::string out;
    } const cases[] = {
        {"every node changed", {"-h", "node2", "node3", "-m", "Resume"}, 1, {"", ""}, 0,
         ok2 + "resumed:\n\n    node2\n    node3\n\n"},
        {"completed is success too", {"-m", "SUSPEND", "-h", "node2", "node3"}, 0, {"COMPLETED", ""}, 0,
         ok2 + "suspended:\n\n    node2\n    node3\n\n"},
        {"one refused", {"-h", "node2", "node3", "-m", "suspend"}, 0, {"", "has running jobs"}, 1,
         ok2 + "suspended:\n\n    node2\n\n" +
             "qvrchgmstat: The following nodes failed to suspend:\n\n    node3 : has running jobs\n\n"},
        {"all refused", {"-h", "node3", "-m", "resume"}, 1, {"Quarv_startd is down"}, 1,
         "qvrchgmstat: The following nodes failed to resume:\n\n    node3 : Quarv_startd is down\n\n"},
        {"a later -h replaces the list", {"-h", "node2", "-h", "node3", "-m", "resume"}, 1, {""}, 0,
         ok2 + "resumed:\n\n    node3\n\n"},
    };
    // The peer keeps its record across the cases, so the expected count grows by one each time.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        const cfgtest::Result r = bed.run(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        // Ends the test if the request never came, since back() below needs a non-empty record.
        ASSERT_TRUE(resd.waitForCount(++seen, ChangePowerModeCmd));
        const Request q = decode(resd.received().back());
        EXPECT_EQ(q.source, 8);
        // Suspend travels as 0 and resume as 1.
        EXPECT_EQ(q.operation, c.operation);
        // Each case answers with one text per host, so the size of the answer is also the expected
        // host count. For the repeated -h it is 1, which shows that the first list was dropped.
        EXPECT_EQ(q.hosts.size(), c.answer.size());
        EXPECT_TRUE(q.whole);
    }
}

TEST_F(Qvrchgmstat, NoAnswerOrAWrongCountIsAFailedRequest) {
    const std::string no_answer =
        "qvrchgmstat: 2512-301 An error occurred while receiving data from the Quarv_resource_mgr daemon on host "
        "node1.\n";
    // A count other than the host count.
    answer = {""};
    // One text for two hosts makes the whole request fail: the mismatch is reported and neither
    // node list is printed.
    cfgtest::Result r = bed.run({"-h", "node2", "node3", "-m", "resume"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out.find("The following"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 results for 2 hosts"), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(resd.waitForCount(1, ChangePowerModeCmd));

    // The peer takes the request and then closes without a reply, so the request still counts as
    // the second one received.
    hang_up = true;
    r = bed.run({"-h", "node2", "-m", "resume"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, no_answer) << r.err;
    ASSERT_TRUE(resd.waitForCount(2, ChangePowerModeCmd));

    // Nobody listening: the framework's own line comes first.
    resd.stop();
    r = bed.run({"-h", "node2", "-m", "resume"});
    EXPECT_EQ(r.rc, 1);
    // Guards the subtraction below, which is unsigned and would wrap if the output were shorter
    // than the expected ending.
    ASSERT_GE(r.out.size(), no_answer.size());
    EXPECT_EQ(r.out.substr(r.out.size() - no_answer.size()), no_answer) << r.out;
}

}  // namespace
