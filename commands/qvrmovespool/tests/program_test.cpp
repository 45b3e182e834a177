// qvrmovespool as a program: its options, and a spool's jobs moved to a peer
// playing the target schedd, which answers each part and sends the job's
// result back to the command's port. The spool is never written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrchgmstat/tests/AdminTestbed.h"
#include "commands/qvrmovespool/QvrmovespoolMessages.h"
#include "fwork/AllCommands.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "queue/JobQueue.h"
#include "queue/OldSpoolFile.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace {

namespace M = QvrmovespoolMsg;
namespace fs = std::filesystem;

// The help expectation starts with this line too, because help() prints the usage first.
const std::string Usage = "Usage: qvrmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n";

// What the target received of one job.
struct Moved {
    // The first integer of the request: 1 on the spool's last job and 0 on those before it. A
    // value of -1 means nothing was read.
    int last = -1;
    std::string orig, id;
    std::vector<std::string> executables;
    std::string jcf;
    // Tells a job sent without a command file from one whose file is empty, as jcf is an empty
    // string in both cases.
    bool has_jcf = false;
};

// A file record (NetFile's form) as the peer read it.
std::string fileOf(BodyReader b) {
    // The record gives its size first and then the content as strings, which are joined until the
    // size is reached. For "exe 1" the size is 5. A failed read also ends the loop, so a short
    // record returns what has come so far.
    const int64_t size = b.readHyper();
    std::string out;
    while (b.ok() && static_cast<int64_t>(out.size()) < size) out += b.readString();
    return out;
}

// The result a job gets from the target: code, message, flag.
struct Result {
    // These defaults stand for a success with an empty message, used when results has no entry for
    // the job's id.
    int code = 0;
    std::string message;
    int flag = 1;
};

// Runs the command against a spool in the testbed's directory while a Peer in the test plays the
// schedd. A test fills results before the run and reads moved after it.
class Qvrmovespool : public ::testing::Test {
protected:
    void SetUp() override {
        bed.setUp();
        spool = bed.dir + "/spool";
        fs::create_directories(spool);
        // The target has an address of its own, so the source of a result shows whether the target
        // sent it. The port must be known before configure can write it as SCHEDD_STREAM_PORT.
        port = target.listenTcp("127.0.0.2");
        ASSERT_GT(port, 0);
        target.on(MoveSpoolJobsCmd, [this](Exchange& x) { serve(x); });
        // A result that never comes is given up on after 20 s.
        bed.configure({{"SCHEDD_STREAM_PORT", std::to_string(port)}, {"API_QUERY_TIMEOUT", "20"}});
    }
    void TearDown() override {
        // lock, moved and results are declared after target and so are destroyed before it. The
        // handler uses them, so the target is stopped here while they still exist.
        target.stop();
        bed.tearDown();
    }

    // Plays the exchange for one job in the order the command sends it: a header, the job object,
    // the executables, then a flag and perhaps the command file. Each part is answered with 1
    // before the next is read, and the executables share one answer. The result goes over a
    // separate connection to the port named in the header.
    void serve(Exchange& x) {
        Moved m;
        BodyReader first = x.body();
        m.last = first.readInt();
        const int result_port = first.readInt();
        m.orig = first.readString();
        x.answer(1);
        // Stays 0 when no job is decoded, and then no file records are awaited.
        int executables = 0;
        if (std::optional<BodyReader> j = x.nextRecord())
            j->read([&](QvStream& s) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e)) return false;
                if (auto* job = dynamic_cast<Job*>(e)) {
                    m.id = job->id().data();
                    // This count decides how many records are read as executables, so it must
                    // match what is sent or the parts after it are misread.
                    executables = job->executableCount();
                }
                // The id and the count are copied out before the object is given up.
                Element::discard(e);
                return true;
            });
        x.answer(1);
        for (int i = 0; i < executables; ++i)
            if (std::optional<BodyReader> f = x.nextRecord()) m.executables.push_back(fileOf(*f));
        x.answer(1);
        if (std::optional<BodyReader> follows = x.nextRecord(); follows && follows->readInt() == 1) {
            m.has_jcf = true;
            if (std::optional<BodyReader> f = x.nextRecord()) m.jcf = fileOf(*f);
        }
        x.answer(1);
        Result r;
        {
            // The job is recorded before its result goes out, so moved is complete once the
            // command has its results and exits. The lock is released before the sends.
            std::lock_guard<std::mutex> g(lock);
            moved.push_back(m);
            if (results.count(m.id)) r = results[m.id];
        }
        // Connects to the command's result port from the given local address, so the same kind of
        // record can come from the target or from another host.
        auto send = [&](const char* from, const Result& res) {
            if (auto c = PeerConnection::tcp("127.0.0.1", result_port, from))
                c->send(Outgoing(MoveSpoolJobsCmd).putInt(1).putInt(res.code).putString(res.message).putString(m.id).putInt(res.flag));
        };
        // A result for the job from elsewhere goes first; it must not count.
        if (forge) send("127.0.0.3", Result{0, "forged\n", 1});
        // With forge set, this follows the forged success. For fenced.1 the test puts -38 here, so
        // counting the forged result would show the job as transferred.
        send("127.0.0.2", r);
    }

    // A spool of jobs fenced.1 ... fenced.n, each with one executable and a
    // job command file, as the fenced schedd stored them: in the job queue,
    // or (old) in the two-file spool with the files beside it.
    void makeSpool(int n, bool old = false) {
        // Stays empty for an old spool, whose files are written directly.
        std::optional<JobQueue> q;
        if (!old) {
            q.emplace(spool.c_str(), O_RDWR | O_CREAT, 0600, nullptr);
            ASSERT_TRUE(q->isOpen()) << q->openError();
        }
        for (int i = 1; i <= n; ++i) {
            const std::string id = "fenced." + std::to_string(i);
            Job* job = new Job();
            // Holds the job through encoding or storing; the rel_ref at the end of the loop
            // matches it.
            job->get_ref(nullptr);
            job->number(i);
            job->scheddHost(string("fenced"));
            job->id(string(id.c_str()));
            job->name(string("moved"));
            job->queueKey(i);
            job->stepType(Job::BATCH);
            // Must agree with the single executable stored below, since serve reads as many file
            // records as the job claims.
            job->executableCount(1);
            Credential* cred = new Credential();
            cred->userName(string("root"));
            job->credential(*cred);
            Step* s = new Step();
            s->id(string((id + ".0").c_str()));
            job->addStep(s);
            const std::string jcf = "# @ job " + std::to_string(i) + "\n";
            if (old) {
                std::string bytes;
                ASSERT_TRUE(ObjectQueue::encodeObject(job, bytes));
                ASSERT_EQ(OldSpoolFile(spool + "/" + JobQueue::OldSpoolName).store(id, bytes), 0);
                // These are the same bytes the job queue branch stores, so one set of expectations
                // serves both kinds of spool.
                std::ofstream(spool + "/" + JobQueue::executableName(i, 0)) << "exe " << i;
                std::ofstream(spool + "/" + JobQueue::commandFileName(i)) << jcf;
            } else {
                ASSERT_EQ(q->storeWithExecutables(*job, {"exe " + std::to_string(i)}, &jcf), 0);
            }
            job->rel_ref(nullptr);
        }
    }
    // Maps each file name in the spool to its content, so comparing two snapshots shows added,
    // removed and changed files.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(spool))
            files[e.path().filename().string()] = cfgtest::readFile(e.path().string());
        return files;
    }

    admtest::Testbed bed{QV_QVRMOVESPOOL, "qvrmovespool"};
    std::string spool;
    Peer target;
    int port = -1;
    std::mutex lock;
    std::vector<Moved> moved;
    std::map<std::string, Result> results;
    bool forge = false;
};

TEST_F(Qvrmovespool, CatalogHoldsEveryDefaultText) {
    // An unset QV_CATALOG fails the test instead of skipping it.
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr);
    cmdtest::expectCatalogHolds(path, M::All);
}

TEST_F(Qvrmovespool, OptionsThatMoveNothing) {
    const std::string help = Usage +
                             "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help "
                             "information.\n\n -v  Outputs the name of the command, release number, service level,\n"
                             "     service level date, and operating system used to build the command.\n\n"
                             " -d directory\n\n     Specifies a directory name.\n\n"
                             " -h hostname\n\n     Specifies a single hostname.\n\n";
    // A valid -d does not make up for a missing -h. The -x case fails although a host follows,
    // because parsing ends at the first rejected option, and the last case gives -d no argument.
    // Usage goes to stdout even when the exit code is 1.
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } const cases[] = {
        {{"-?"}, 0, Usage},        {{"-H"}, 0, help},          {{"-d", spool}, 1, Usage},
        {{}, 1, Usage},            {{"-q"}, 1, Usage},         {{"-x", "-h", "node2"}, 1, Usage},
        {{"node2"}, 1, Usage},     {{"-h", "node2", "-d"}, 1, Usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(admtest::shown(c.args));
        const cfgtest::Result r = bed.run(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    const cfgtest::Result v = bed.run({"-v"});
    EXPECT_EQ(v.rc, 0);
    // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
    // rest of the version line open.
    EXPECT_EQ(v.out.rfind("qvrmovespool ", 0), 0u) << v.out;
    // Covers all the runs above: none of them may have contacted the target.
    EXPECT_EQ(target.connectionCount(), 0);
}

TEST_F(Qvrmovespool, EveryJobMovesWithItsFilesAndTheSpoolStaysAsItWas) {
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "the old spool" : "the job queue");
        // Both passes share one fixture, so the spool and the recorded jobs are cleared before
        // each.
        fs::remove_all(spool);
        fs::create_directories(spool);
        {
            std::lock_guard<std::mutex> g(lock);
            moved.clear();
        }
        makeSpool(2, old);
        const auto before = snapshot();
        for (const char* id : {"fenced.1", "fenced.2"})
            results[id] = Result{0, std::string("The records for job ") + id + " were successfully transferred.\n", 1};
        // "-q" changes nothing.
        const cfgtest::Result r = bed.run({"-q", "-d", spool, "-h", "node2"});
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        // The command itself prints the first and last lines; the two between are the target's
        // messages, passed on by the callback.
        EXPECT_EQ(r.out, "The job spool records in " + spool + " are being moved to node2.\n"
                         "The records for job fenced.1 were successfully transferred.\n"
                         "The records for job fenced.2 were successfully transferred.\n"
                         "The transfer is complete.\n");
        EXPECT_EQ(r.err, "");
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(moved.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(moved[i].id, "fenced." + std::to_string(i + 1));
            // With two jobs the expected values are 0 and then 1.
            EXPECT_EQ(moved[i].last, i == 1 ? 1 : 0);
            EXPECT_EQ(moved[i].orig, "fenced");
            EXPECT_EQ(moved[i].executables, std::vector<std::string>{"exe " + std::to_string(i + 1)});
            EXPECT_TRUE(moved[i].has_jcf);
            EXPECT_EQ(moved[i].jcf, "# @ job " + std::to_string(i + 1) + "\n");
        }
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(Qvrmovespool, AJobTheTargetRefusesIsReportedAndTheMoveGoesOn) {
    makeSpool(2);
    results["fenced.1"] = Result{-38, "qvrmovespool: 2512-726 The Quarv_schedd on host node2 is in the drained state.\n", 0};
    results["fenced.2"] = Result{0, "The records for job fenced.2 were successfully transferred.\n", 1};
    // A result from another host does not stand for the target's.
    forge = true;
    const cfgtest::Result r = bed.run({"-d", spool, "-h", "node2"});
    // One refused job is enough for exit code 1 and for leaving out the completion line, yet
    // fenced.2 is still sent.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "The job spool records in " + spool + " are being moved to node2.\n"
                     "The records for job fenced.1 were not transferred.\n"
                     "The records for job fenced.2 were successfully transferred.\n");
    // The target's own text goes to stderr, while stdout gets the command's line for the job.
    EXPECT_EQ(r.err, "qvrmovespool: 2512-726 The Quarv_schedd on host node2 is in the drained state.\n");

    // A directory without a job queue, and a target nobody plays.
    fs::create_directories(bed.dir + "/empty");
    cfgtest::Result e = bed.run({"-d", bed.dir + "/empty", "-h", "node2"});
    EXPECT_EQ(e.rc, 1);
    EXPECT_NE(e.out.find("There is no job queue in " + bed.dir + "/empty.\n"), std::string::npos) << e.out;
    // Looking for a job queue must not create one.
    EXPECT_TRUE(fs::is_empty(bed.dir + "/empty"));
    // With the target stopped, the jobs are still in the spool but cannot be sent; the cause is
    // expected on stderr and the job's line on stdout.
    target.stop();
    e = bed.run({"-d", spool, "-h", "node2"});
    EXPECT_EQ(e.rc, 1);
    EXPECT_NE(e.out.find("The records for job fenced.1 were not transferred.\n"), std::string::npos) << e.out;
    EXPECT_NE(e.err.find("could not be reached"), std::string::npos) << e.err;
}

}  // namespace
