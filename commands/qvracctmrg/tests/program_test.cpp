// qvracctmrg as a program: its options and checks, and the histories it
// fetches from peers playing the schedds into one global history file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrchgmstat/tests/AdminTestbed.h"
#include "commands/qvracctmrg/QvracctmrgMessages.h"
#include "fwork/AllCommands.h"
#include "fwork/NetFile.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"

namespace {

namespace M = QvracctmrgMsg;
namespace fs = std::filesystem;

// How a schedd peer answers 49.
struct History {
    int answer = 1;         // 1: the file follows
    std::string data;       // the file
    bool cut_short = false; // the connection ends inside the file
    bool huge = false;      // announces a size no disk holds
    bool hang_up = false;   // ends the connection before any answer
};

// Two peers play the schedds of node2 and node3, each with its own history to give and its own
// list of the acknowledgements it got.
class Qvracctmrg : public ::testing::Test {
protected:
    void SetUp() override {
        bed.setUp();
        port = node2.listenTcp("127.0.0.2");
        ASSERT_GT(port, 0);
        // The configuration has one schedd port for all hosts, so node3 has to listen on node2's
        // port, at its own loopback address.
        ASSERT_EQ(node3.listenTcp("127.0.0.3", port), port);
        serve(node2, history2, acks2);
        serve(node3, history3, acks3);
        out = bed.dir + "/out";
        fs::create_directories(out);
        // GLOBAL_HISTORY stays unset here; the case that expects the "no directory" message
        // depends on that.
        bed.configure({{"SCHEDD_STREAM_PORT", std::to_string(port)}});
    }
    void TearDown() override {
        // The peers are stopped first, since their handlers refer to members of this fixture.
        node2.stop();
        node3.stop();
        bed.tearDown();
    }

    // The handler keeps references, so a test can change a history between two runs and the next
    // request is answered from the new values.
    static void serve(Peer& p, History& h, std::vector<int>& acks) {
        p.on(GetHistoryCmd, [&h, &acks](Exchange& x) {
            if (h.hang_up) return x.hangUp();
            if (h.answer != 1) {
                x.answer(h.answer);
                return;
            }
            QvStream* s = x.stream();
            s->encode();
            int one = 1;
            s->route(one);
            if (h.huge || h.cut_short) {
                // The size is announced before the data: 2^60 bytes for huge, or 100 more than
                // will come, so "abc" is announced as 103 bytes and ends after 3.
                int64_t size = h.huge ? int64_t(1) << 60 : static_cast<int64_t>(h.data.size()) + 100;
                s->route(size);
                if (h.cut_short) {
                    datum d{const_cast<char*>(h.data.data()), static_cast<int>(h.data.size())};
                    s->route(&d);
                    s->endofrecord(TRUE);
                    return x.hangUp();
                }
                s->endofrecord(TRUE);
            } else {
                // sendFile reads from a descriptor, so the data goes through a temporary file.
                // Unlinked at once, it disappears with close; the seek back is needed because
                // write leaves the offset at the end.
                char name[] = "/tmp/qvadm-hist-XXXXXX";
                const int fd = mkstemp(name);
                unlink(name);
                ASSERT_EQ(write(fd, h.data.data(), h.data.size()), static_cast<ssize_t>(h.data.size()));
                lseek(fd, 0, SEEK_SET);
                NetFile().sendFile(*s, fd);
                close(fd);
            }
            // 1 says the history was kept, 0 that it was not; a connection that ends first adds
            // nothing.
            if (std::optional<BodyReader> ack = x.nextRecord()) acks.push_back(ack->readInt());
        });
    }

    // directory_iterator gives no fixed order, so the tests check that there is one file before
    // they use the first.
    std::vector<std::string> mergedFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        return names;
    }

    admtest::Testbed bed{QV_QVRACCTMRG, "qvracctmrg"};
    Peer node2, node3;
    int port = -1;
    History history2, history3;
    std::vector<int> acks2, acks3;
    std::string out;
};

// Fails when QV_CATALOG is unset, so a missing catalog cannot pass for a matching one.
TEST_F(Qvracctmrg, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr);
    cmdtest::expectCatalogHolds(path, M::All);
}

// Each case ends before a schedd is contacted, which the empty list of node2's requests confirms
// after the loop. The output is compared whole, so nothing but the expected message may appear on
// it.
TEST_F(Qvracctmrg, OptionsAndChecksBeforeAnyHostIsAsked) {
    const std::string usage = bed.named(M::Usage.text);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string config;  // extra configuration lines
        uid_t uid;
        int rc;
        std::string out;
    } const cases[] = {
        {"short usage", {"-?"}, "", 0, 0, usage},
        {"-? after others", {"-R", "-h", "node2", "-?"}, "", 0, 0, usage},
        {"help", {"-H"}, "", 0, 0, bed.named(M::Help.text)},
        {"unknown option", {"-x"}, "", 0, 1, usage},
        {"-h without a value", {"-h"}, "", 0, 1, usage},
        {"words left over", {"-R", "node2"}, "", 0, 1, usage},
        {"an empty word ends the host list", {"-h", "node2", "", "node3"}, "", 0, 1, usage},
        {"no directory", {"-h", "node2"}, "", 0, 1, bed.named(M::NoDirectory.text)},
        {"no administrators", {"-h", "node2", "-d", "/tmp"}, "QUARV_ADMIN =\n", 0, 1,
         bed.named(M::AdminMissing.text)},
        {"not an administrator", {"-h", "node2", "-d", "/tmp"}, "", 65534, 1, bed.named(M::NotAdmin.text)},
        {"VKSEC without its group", {"-h", "node2", "-d", "/tmp"}, "SEC_ENABLEMENT = vksec\n", 0, 1,
         "qvracctmrg: 2512-191 VKSEC is enabled for this Quarvel cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
    };
    // The case under uid 65534 has to reach the testbed's files too.
    fs::permissions(bed.dir, fs::perms::all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that one case's extra lines do not reach the next.
        bed.configure({{"SCHEDD_STREAM_PORT", std::to_string(port)}}, c.config);
        const cfgtest::Result r = bed.run(c.args, c.uid);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    const cfgtest::Result v = bed.run({"-v"});
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.out.rfind("qvracctmrg ", 0), 0u) << v.out;
    EXPECT_TRUE(node2.received().empty());

    // Without -h the hosts come from the resource manager, which does not
    // answer here.
    bed.configure({{"SCHEDD_STREAM_PORT", std::to_string(port)},
                   {"RESOURCE_MGR_LIST", "node1"},
                   {"RESOURCE_MGR_STREAM_PORT", std::to_string(port)},
                   {"GLOBAL_HISTORY", out}});
    const cfgtest::Result r = bed.run({});
    EXPECT_EQ(r.rc, 1);
    const std::string no_hosts = bed.named(M::NoHostnames.text);
    // Other lines may come before the message, so the end alone is compared; without this size
    // check the subtraction below could wrap.
    ASSERT_GE(r.out.size(), no_hosts.size());
    EXPECT_EQ(r.out.substr(r.out.size() - no_hosts.size()), no_hosts) << r.out;
    EXPECT_TRUE(mergedFiles().empty());
}

TEST_F(Qvracctmrg, HistoriesAreMergedInHostOrderAndAcknowledgedOnlyWhenKept) {
    // Different letters and lengths show which host's bytes came first: node3 is named first, so
    // the file must be "bbb" followed by 20000 a's.
    history2.data = std::string(20000, 'a');
    history3.data = "bbb";
    bed.configure({{"SCHEDD_STREAM_PORT", std::to_string(port)}, {"GLOBAL_HISTORY", out}});
    // "-h" takes the words up to the next option; GLOBAL_HISTORY is the
    // directory without "-d".
    cfgtest::Result r = bed.run({"-h", "node3", "node2"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "qvracctmrg: History transferred successfully from node3 (3 bytes)\n"
                     "qvracctmrg: History transferred successfully from node2 (20000 bytes)\n");
    std::vector<std::string> files = mergedFiles();
    ASSERT_EQ(files.size(), 1u);
    // Twelve digits: year, month, day, hour and minute.
    EXPECT_TRUE(std::regex_match(files[0], std::regex("globalhist\\.[0-9]{12}"))) << files[0];
    EXPECT_EQ(cfgtest::readFile(out + "/" + files[0]), "bbb" + history2.data);
    struct stat st {};
    ASSERT_EQ(::lstat((out + "/" + files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(acks2, std::vector<int>{1});
    EXPECT_EQ(acks3, std::vector<int>{1});
    // The request's first integer is the reservation flag, 0 for job history and 1 with -R.
    BodyReader flag = node2.received().back().reader();
    EXPECT_EQ(flag.readInt(), 0);

    // -R asks for the reservation history and names the file for it; "-d"
    // replaces the configured directory.
    const std::string other = bed.dir + "/other";
    fs::create_directories(other);
    r = bed.run({"-R", "-h", "node2", "-d", other});
    ASSERT_EQ(r.rc, 0) << r.err;
    // The peer's count runs over both commands, so this run's request is its second.
    ASSERT_TRUE(node2.waitForCount(2, GetHistoryCmd));
    flag = node2.received().back().reader();
    EXPECT_EQ(flag.readInt(), 1);
    files.clear();
    for (const auto& e : fs::directory_iterator(other)) files.push_back(e.path().filename().string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("reservation_globalhist\\.[0-9]{12}"))) << files[0];
}

// node2 is asked first and fails or has nothing to give, while node3 gives "ccc". The run must go
// on to node3, merge its bytes only, and show a failure in the exit code unless node2 just had
// nothing.
TEST_F(Qvracctmrg, EachHostsResultIsReportedAndTheNextHostIsStillAsked) {
    // How node2 answers: its answer, the file, and how the file goes.
    enum Way { Whole, CutShort, Huge, HangUp };
    // The peer's answers are not the program's result codes: -2, -1 and -3 here end in the
    // messages for the results -4, -3 and -6.
    struct Case {
        const char* name;
        int answer;
        const char* data;
        Way way;
        std::string line;  // node2's line
        int rc;            // 0 when node2 had nothing to give
    } const cases[] = {
        {"no history", -2, "", Whole, "qvracctmrg: No history file is available on host node2.\n", 0},
        {"empty history", -1, "", Whole, "qvracctmrg: History file has a length of 0 on host node2.\n", 0},
        {"not an administrator", -3, "", Whole,
         "qvracctmrg: Error receiving history file from node2.\n" + bed.named(M::NotAdmin.text), 1},
        {"an answer of no meaning", 7, "", Whole,
         "qvracctmrg: 2512-017 Command transmission to Quarv_schedd on host node2 failed.\n", 1},
        {"cut short", 1, "abc", CutShort, "qvracctmrg: Error receiving history file from node2.\n", 1},
        {"no answer", 1, "", HangUp,
         "qvracctmrg: 2512-017 Command transmission to Quarv_schedd on host node2 failed.\n", 1},
        {"more than the disk holds", 1, "", Huge, "", 1},
    };
    history3.data = "ccc";
    // Counts the cases: it names each case's directory and gives the number of requests node3 must
    // have seen.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset whole, so no flag of the case before stays set.
        history2 = History{};
        history2.answer = c.answer;
        history2.data = c.data;
        history2.cut_short = c.way == CutShort;
        history2.huge = c.way == Huge;
        history2.hang_up = c.way == HangUp;
        acks2.clear();
        // The file's name is exact to the minute only, so cases within one minute would form the
        // same name if they shared a directory.
        const std::string dir = out + "/" + std::to_string(seen);
        fs::create_directories(dir);
        const cfgtest::Result r = bed.run({"-h", "node2", "node3", "-d", dir});
        // The exit code tells whether a transfer failed.
        EXPECT_EQ(r.rc, c.rc) << r.err;
        std::string line = c.line;
        if (c.way == Huge) {
            std::vector<std::string> names;
            const std::string prefix = "qvracctmrg: 2512-150 Not enough available filesystem space for " + dir +
                                       "/globalhist.";
            EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
            // The message holds the dated file name, which the test cannot know, so the line is
            // checked in pieces and then taken from the output.
            line = r.out.substr(0, r.out.find('\n') + 1);
            EXPECT_NE(line.find(". Transfer from node2 aborted.\n"), std::string::npos) << line;
            EXPECT_EQ(acks2, std::vector<int>{0});
        } else {
            // The peer may get a 0 or nothing in the other cases, but never a 1, which would tell
            // it that its history was kept.
            EXPECT_TRUE(acks2.empty() || acks2 == std::vector<int>{0});
        }
        EXPECT_EQ(r.out, line + "qvracctmrg: History transferred successfully from node3 (3 bytes)\n");
        ASSERT_TRUE(node3.waitForCount(++seen, GetHistoryCmd));
        // Only node3's history is merged, and nothing else is left behind.
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().string());
        // One file with "ccc" alone: bytes already sent by node2, such as the "abc" of the cut
        // transfer, must not remain in it.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(cfgtest::readFile(files[0]), "ccc");
    }

    // Nobody listening on node2.
    node2.stop();
    const std::string dir = out + "/down";
    fs::create_directories(dir);
    const cfgtest::Result r = bed.run({"-h", "node2", "node3", "-d", dir});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("qvracctmrg: 2512-021 Cannot connect to Quarv_schedd on host node2.\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("from node3 (3 bytes)"), std::string::npos) << r.out;
}

}  // namespace
