// qvrq's queries through the real program: the listings and the summary
// against the resource manager's daemon code, the WLM statistics against a
// peer playing the startd's 97, and the failures of the daemons.
#include <mutex>
#include <string>
#include <vector>

#include "api/common/QueryParms.h"
#include "commands/qvrq/tests/program/QvrqProgram.h"
#include "fwork/AllCommands.h"
#include "job/WlmStat.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"

namespace qvrqtest {
namespace {

const std::string NoStatus = "qvrq: There is currently no job status to report.\n";
// The host name in this text is RmNode, so the two must change together. Most tests compare it
// with the end of the output, which leaves room for more detailed messages before it.
const std::string RmDown =
    "qvrq: 2512-301 An error occurred while receiving data from the Quarv_resource_mgr daemon on host rmqi71.\n";

// Splits at newlines and keeps empty lines. A final newline adds no empty entry, so "a\n\nb\n"
// gives three lines, and an empty text gives none.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// The scenario "listing": alice's qia.1 with a running step (on qi-a1 and
// qi-a2) and an idle one, bob's qib.2 with an idle one, queued a minute
// apart. The table reads only the attributes its query names.
TEST_F(QvrqProgram, TheStandardListingSortsRunningFirstAndCounts) {
    startDaemon("listing");
    const cfgtest::Result r = run({});
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.err, "");
    // The whole table is compared, with the blanks that pad the last column. The submit times can
    // be fixed text because the test process sets UTC and the C locale at its start. The host
    // column is filled only for the running step.
    EXPECT_EQ(r.out,
              "Id                       Owner      Submitted   ST Class        Running On \n"
              "------------------------ ---------- ----------- -- ------------ -----------\n"
              "qia.1.0@qia              alice       1/2  00:01 R  c1           qi-a1      \n"
              "qia.1.1@qia              alice       1/2  00:01 I  c2                      \n"
              "qib.2.0@qib              bob         1/2  00:02 I  c1                      \n"
              "\n"
              "3 job step(s) in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");

    // A selection uses the query's wording.
    const cfgtest::Result u = run({"-u", "bob"});
    EXPECT_EQ(u.rc, 0);
    const std::vector<std::string> ul = linesOf(u.out);
    // The five lines are the heading, the rule, bob's one step, the blank line and the counts.
    ASSERT_EQ(ul.size(), 5u) << u.out;
    EXPECT_EQ(ul[2].rfind("qib.2.0@qib", 0), 0u);
    EXPECT_EQ(ul[4], "1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted");
}

TEST_F(QvrqProgram, TheRawListingCarriesWhatTheAttributeListNames) {
    startDaemon("listing");
    const cfgtest::Result r = run({"-r", "%id", "%o", "%st", "%jn"});
    EXPECT_EQ(r.rc, 0) << r.out;
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Four categories give three separators. The job name asked for last is empty for these steps,
    // so each line ends with its third exclamation mark.
    EXPECT_EQ(r.out, "qia.1.0@qia!alice!R!\nqia.1.1@qia!alice!I!\nqib.2.0@qib!bob!I!\n");
}

// The long and medium listings ask for whole jobs: every step's block in
// the driver's order; the medium one without the node section.
TEST_F(QvrqProgram, TheLongAndMediumListingsOfWholeJobs) {
    startDaemon("listing");
    const cfgtest::Result l = run({"-l"});
    EXPECT_EQ(l.rc, 0) << l.out;
    EXPECT_EQ(l.err, "");
    size_t at = 0;
    for (const char* id : {"qia.1.0@qia", "qia.1.1@qia", "qib.2.0@qib"}) {
        SCOPED_TRACE(id);
        const size_t found = l.out.find(std::string("=============== Job Step ") + id + " ===============\n", at);
        ASSERT_NE(found, std::string::npos) << l.out;
        // Moving one character past the match is enough: the next search cannot find the same
        // heading again, and a heading that comes too early is missed, which checks the order.
        at = found + 1;
    }
    EXPECT_NE(l.out.find("              Owner: alice\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("              Class: c2\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("             Status: Running\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("     Allocated Host: qi-a1\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("3 job step(s) in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"),
              std::string::npos);

    const cfgtest::Result m = run({"-m"});
    EXPECT_EQ(m.rc, 0) << m.out;
    EXPECT_NE(m.out.find("=============== Job Step qib.2.0@qib ===============\n"), std::string::npos);
    // The medium listing still prints the label but with nothing after it, where the long listing
    // above shows qi-a1. The next check makes sure that the host does not turn up in another
    // block.
    EXPECT_NE(m.out.find("     Allocated Host: \n"), std::string::npos) << m.out;
    EXPECT_EQ(m.out.find("Allocated Host: qi-a1"), std::string::npos) << m.out;
}

TEST_F(QvrqProgram, TheJobSummaryByUserAndInTotal) {
    startDaemon("jobs");
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-S", "user"},
         "alice: 2 job steps in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted.\n"
         "bob: 1 job steps in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted.\n"
         "Total: 3 job steps in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted.\n"},
        {{"-S", "TOTAL"}, "Total: 3 job steps in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted.\n"},
        {{"-S", "total", "-D"},
         "Total: 3 job steps in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted.\n"},
    };
    // The total is the sum of the user lines: 2 and 1 steps make 3, with 1 and 1 waiting making 2.
    // The kind is accepted in capitals as well, and -D must not add to the output.
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        const cfgtest::Result r = run(c.args);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(QvrqProgram, NothingToReportIsNoError) {
    startDaemon("jobs");
    // The selections name a job, two steps or jobs without -j, and a user, none of which the
    // scenario has. An empty answer is a result, not a failure, so the exit code stays 0.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-j", "qia.99"}, {"qib.7.0", "qia.5"}, {"-u", "nobody"}}) {
        SCOPED_TRACE(shown(args));
        const cfgtest::Result r = run(args);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, NoStatus);
    }
    // The first daemon has to be ended before another is started: both use the same port, and
    // start() overwrites the process id and the pipe that stop() needs.
    daemon_.stop();
    startDaemon("none");
    const cfgtest::Result s = run({"-S", "total"});
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.out, NoStatus);
}

TEST_F(QvrqProgram, AStoppedResourceManager) {
    const cfgtest::Result r = run({});
    EXPECT_EQ(r.rc, 1);
    // Checked first because the offset below would wrap around if the output were shorter than the
    // message. The same guard stands before the other comparisons of an output's end.
    ASSERT_GE(r.out.size(), RmDown.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - RmDown.size()), RmDown);
    EXPECT_EQ(r.err, "");
}

// One that accepts and never answers gives up after the interface's
// time-out (2 s here); one whose answer breaks off gives its explanation
// and no partial table.
TEST_F(QvrqProgram, AResourceManagerThatNeverAnswersOrBreaksOff) {
    Peer peer;
    // The peer must get exactly the port written in the configuration, or the command would look
    // for it elsewhere.
    ASSERT_EQ(peer.listenTcp(RmAddress, rm_port_), rm_port_);
    // The handler takes the request and returns without a reply, so only the command's own
    // time-out can end the wait.
    peer.on(QueryJobsCmd, [](Exchange& x) { x.nextRecord(); });
    cfgtest::Result r = run({});
    EXPECT_EQ(r.rc, 1);
    ASSERT_GE(r.out.size(), RmDown.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - RmDown.size()), RmDown);

    // Registered for the same command so that the next run meets this answer instead. The record
    // begins as a job and stops after one more integer. The output is compared as a whole, so not
    // even a table heading may have been printed before the decoding failed.
    peer.on(QueryJobsCmd, [](Exchange& x) { x.reply(Outgoing::record().putInt(QV_JobType).putInt(0x7ffffff0)); });
    r = run({});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "The answer of the resource manager on rmqi71 is not valid: an object of the answer cannot be "
                     "decoded.\n");
    peer.stop();
}

// A user's qvrq speaks with a credential of the node's service; without
// the service it says so and gets no answer.
TEST_F(QvrqProgram, AUserWithoutTheNodesCredentialService) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    Peer peer;
    ASSERT_EQ(peer.listenTcp(RmAddress, rm_port_), rm_port_);
    std::vector<std::string> words{QV_QVRQ_BIN};
    // The peer listens with no handler set, so a closed port cannot be the cause of the failure.
    // User 65534 can read the configuration because SetUp opened the directory and its files to
    // all.
    const cfgtest::Result r = cfgtest::runAs(65534, words, {}, root_);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("credential service"), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), RmDown.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - RmDown.size()), RmDown);
    peer.stop();
}

// The startd's 97 as a peer plays it.
struct StartdPeer {
    // One request as it was decoded. If decoding fails, flag stays -1 and steps stays empty, which
    // the tests notice when they compare the steps.
    struct Seen {
        int flag = -1;
        std::vector<std::string> steps;
    };
    Peer peer;
    // Guards seen and code: the handler runs while the test's own thread is waiting for the child
    // in run().
    std::mutex lock;
    std::vector<Seen> seen;
    int code = 0;

    bool start(const char* address, int port) {
        if (peer.listenTcp(address, port) != port) return false;
        // The handler keeps a pointer to this object, so the object must stay where it is for as
        // long as the peer is serving.
        peer.on(QueryWlmStatCmd, [this](Exchange& x) {
            Seen got;
            x.body().read([&](QvStream& s) {
                QueryParms p(CMD_FROM_USER);
                Element* e = &p;
                if (!Element::route_decode(s, e)) return false;
                got.flag = p.getFlag();
                // The names are copied into strings because the decoded parameters end with this
                // function.
                for (int i = 0; i < p.stepList.size(); ++i) got.steps.emplace_back(p.stepList[i].data());
                return true;
            });
            int answer = 0;
            {
                // The request is recorded before the answer goes out, so it is in the list by the
                // time the command has ended. The lock covers only this block and is not held
                // while sending.
                std::lock_guard<std::mutex> g(lock);
                seen.push_back(got);
                answer = code;
            }
            x.answer(answer);
            // Any code but 0 is the whole answer; the statistics record follows only a 0.
            if (answer != 0) return;
            x.reply(Outgoing::record().put([](QvStream& s) {
                auto* w = new WlmStat();
                // Three of the values are larger than 32 bits can hold, so a field cut short on
                // the way would show in the listing: 1 shifted by 40 is 1099511627776 and 5
                // shifted by 32 is 21474836480. The shifts are done in int64_t because they would
                // overflow an int.
                w->cpuTotalUsage = int64_t{1} << 40;
                w->cpuSnapshotUsage = 17;
                w->memorySnapshotUsage = 2048;
                w->memoryHighWater = int64_t{5} << 32;
                w->vmemorySnapshotUsage = 4096;
                w->vmemoryHighWater = int64_t{3} << 33;
                w->largepagememorySnapshotUsage = 64;
                Element* e = w;
                const int ok = s.route(e);
                Element::discard(w);
                return ok != 0;
            }));
        });
        return true;
    }
    void answerWith(int c) {
        std::lock_guard<std::mutex> g(lock);
        code = c;
    }
    // Returns a copy made under the lock, so the caller can read it while the peer goes on
    // serving.
    std::vector<Seen> taken() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
};

TEST_F(QvrqProgram, WlmStatisticsOfOneStepOnOneHost) {
    StartdPeer startd;
    ASSERT_TRUE(startd.start(StartdAddress, startd_port_));
    const std::vector<std::string> args{"-w", "-h", "qi-a1", "-j", "qia.1.0"};
    const std::string block =
        "=============== Job Step qia.1.0@qi-a1 ===============\n"
        "qi-a1:\n"
        "\tResource: CPU\n\t\tsnapshot: 17\n\t\ttotal: 1099511627776\n"
        "\tResource: Real Memory\n\t\tsnapshot: 2048\n\t\thigh water: 21474836480\n"
        "\tResource: Virtual Memory\n\t\tsnapshot: 4096\n\t\thigh water: 25769803776\n"
        "\tResource: Large Page Memory\n\t\tsnapshot: 64\n";
    // The code the startd answers decides the outcome. Code 2 means nothing to report and still
    // exits 0, while 1 and 3 are errors with a text of their own.
    const struct {
        int code;
        int rc;
        std::string out;
    } cases[] = {
        {0, 0, block},
        {1, 1, "The startd on qi-a1 refused the query: its query flag is not valid.\n"},
        {2, 0, NoStatus},
        {3, 1, "Consumable resources are not enforced on the machine qi-a1.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const size_t before = startd.taken().size();
        startd.answerWith(c.code);
        const cfgtest::Result r = run(args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        const std::vector<StartdPeer::Seen> seen = startd.taken();
        // Exactly one request more than before the run: the command neither repeats the query nor
        // asks for each statistic by itself.
        ASSERT_EQ(seen.size(), before + 1);
        // Only this bit is tested, so the flag may carry others besides.
        EXPECT_EQ(seen.back().flag & QUERY_STEPID, QUERY_STEPID);
        EXPECT_EQ(seen.back().steps, std::vector<std::string>{"qia.1.0"});
    }
    startd.peer.stop();

    // A stopped startd.
    const cfgtest::Result r = run(args);
    EXPECT_EQ(r.rc, 1);
    const std::string down =
        "qvrq: 2512-301 An error occurred while receiving data from the Quarv_startd daemon on host qi-a1.\n";
    ASSERT_GE(r.out.size(), down.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - down.size()), down);
}

TEST_F(QvrqProgram, WlmStatisticsNeedTheClustersEnforcement) {
    std::string text = cfgtest::readFile(root_ + "/Quarv_config");
    const std::string on = "ENFORCE_RESOURCE_USAGE = ConsumableCpus\n";
    ASSERT_NE(text.find(on), std::string::npos);
    // Takes the switch out of the configuration that SetUp wrote. No startd is listening in this
    // test, so the exact output below also shows that none was asked.
    text.erase(text.find(on), on.size());
    write("Quarv_config", text);
    const cfgtest::Result r = run({"-w", "-h", "qi-a1", "-j", "qia.1.0"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "qvrq: Consumable resources are not being enforced for this cluster.\n");
}

// Without -h the running steps come from the resource manager; idle ones
// are not asked about.
TEST_F(QvrqProgram, WlmWalkOverIdleStepsReportsNothingOnce) {
    startDaemon("jobs");
    // No startd peer is running, so a query for this idle step would end with a receive error and
    // exit 1.
    const cfgtest::Result r = run({"-w", "qib.2.0"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, NoStatus);
}

// Without -h every running step's machines are asked in turn; one that
// cannot be reached is reported and the walk goes on.
TEST_F(QvrqProgram, WlmWalkAsksEachMachineOfARunningStep) {
    startDaemon("listing");
    StartdPeer first;
    ASSERT_TRUE(first.start(StartdAddress, startd_port_));
    const std::string stats =
        "\tResource: CPU\n\t\tsnapshot: 17\n\t\ttotal: 1099511627776\n"
        "\tResource: Real Memory\n\t\tsnapshot: 2048\n\t\thigh water: 21474836480\n"
        "\tResource: Virtual Memory\n\t\tsnapshot: 4096\n\t\thigh water: 25769803776\n"
        "\tResource: Large Page Memory\n\t\tsnapshot: 64\n";
    // Everything, one job and one step all come down to the same running step, so the three runs
    // must give the same output.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-w"}, {"-w", "qia.1"}, {"-w", "-j", "qia.1.0"}}) {
        SCOPED_TRACE(shown(args));
        const size_t before = first.taken().size();
        const cfgtest::Result r = run(args);
        EXPECT_EQ(r.rc, 1);
        const std::string head = "=============== Job Step qia.1.0 ===============\nqi-a1:\n" + stats;
        const std::string down =
            "qvrq: 2512-301 An error occurred while receiving data from the Quarv_startd daemon on host qi-a2.\n";
        // The statistics of qi-a1 must come first and the failure of qi-a2 last. The exit code is
        // 1 although one of the machines answered.
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        ASSERT_GE(r.out.size(), head.size() + down.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - down.size()), down);
        const std::vector<StartdPeer::Seen> seen = first.taken();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().steps, std::vector<std::string>{"qia.1.0"});
    }

    // Both machines up: both blocks, exit 0.
    StartdPeer second;
    // The same port on the other address; the first peer is still serving.
    ASSERT_TRUE(second.start(SecondStartdAddress, startd_port_));
    const cfgtest::Result r = run({"-w"});
    EXPECT_EQ(r.rc, 0);
    // The step's heading comes once, with the machines below it in the order of the step's hosts.
    EXPECT_EQ(r.out, "=============== Job Step qia.1.0 ===============\nqi-a1:\n" + stats + "qi-a2:\n" + stats);
    // The peers are stopped before the objects go out of scope: their handlers use the lock and
    // the list, which are declared after the peer and so destroyed before it.
    first.peer.stop();
    second.peer.stop();
}

}  // namespace
}  // namespace qvrqtest
