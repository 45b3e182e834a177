// Job numbers, job arrival and queries against a schedd on a real spool,
// driven by the submit stand-in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/NetFile.h"
#include "job/Job.h"
#include "queue/JobQueue.h"
#include "schedd/RkDaemon.h"
#include "sdo/IntegerElement.h"
#include "standins/peer/PeerConnection.h"
#include "net/ChildProgram.h"
#include "schedd/QueryInboundTransaction.h"
#include "standins/peer/Peer.h"
#include "standins/submit/SubmitClient.h"
#include "api/common/JobCommandFile.h"
#include "job/Job.h"
#include "job/Step.h"
#include "util/QvError.h"

namespace {

typedef QueryInboundTransaction Q;

// A private directory for one test, holding the spool and the schedd's socket. Declare it before
// the Schedd that uses it: locals are destroyed in reverse order, so the directory is removed only
// after the Schedd object is gone.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/schedd-submit-XXXXXX";
        path = mkdtemp(tmpl);
        // Reached by the users the tests submit as.
        chmod(path.c_str(), 0755);
        mkdir(spool().c_str(), 0755);
    }
    // The overload taking an error code does not throw for a file it cannot remove, which matters
    // in a destructor.
    ~TempDir() { std::error_code ec; std::filesystem::remove_all(path, ec); }
    std::string spool() const { return path + "/spool"; }
    std::string sock() const { return path + "/schedd"; }
    // The key is padded to six digits: key 7 with suffix ickpt.0 gives job000007.ickpt.0 in the
    // spool directory.
    std::string spoolFile(int key, const std::string& suffix) const {
        char name[64];
        snprintf(name, sizeof name, "/job%06d.%s", key, suffix.c_str());
        return spool() + name;
    }
};

bool exists(const std::string& p, mode_t* mode = nullptr) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // gone.
    if (lstat(p.c_str(), &st) != 0) return false;
    if (mode) *mode = st.st_mode & 07777;
    return true;
}

// The schedd program on the directory's spool; the lines it printed before
// it was listening are kept.
struct Schedd {
    std::unique_ptr<ChildProgram> p;
    std::vector<std::string> lines;

    // Extra arguments go after the standard ones. The constructor returns once the line starting
    // with "path " has been read, so a client made after it finds the socket. Lines printed before
    // that one, such as the port line that portOf looks up, are in lines by then.
    Schedd(const TempDir& d, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{QV_SUBMIT_DAEMON, "-d", d.spool(), "-u", d.sock()};
        args.insert(args.end(), extra.begin(), extra.end());
        p = std::make_unique<ChildProgram>(args);
        std::string line;
        while (p->readLine(line)) {
            lines.push_back(line);
            if (line.rfind("path ", 0) == 0) break;
        }
    }
    // Waits for a line starting with prefix.
    std::optional<std::string> waitFor(const std::string& prefix, int timeout_ms = 10000) {
        std::string line;
        // Lines that do not match are used up as well: they stay in lines, but a later call will
        // not find them. Wait for lines in the order the schedd prints them. The timeout applies
        // to one read, so a chatty schedd can stretch the total wait.
        while (p->readLine(line, timeout_ms)) {
            lines.push_back(line);
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return std::nullopt;
    }
};

// Asks the schedd for a step's executable as a starter does: false when no
// answer came; status is the schedd's code, bytes the file it sent.
bool fetchExecutable(const TempDir& d, const std::string& step, int& status, std::string& bytes) {
    auto conn = PeerConnection::unixPath(d.sock(), 2);
    // The reply is a record with the status and, only for status 1, a second record with the file.
    // A lost connection or a reply without a status returns false, which callers tell apart from a
    // status of 0.
    if (!conn || !conn->send(Outgoing(SendExecutableCmd).putString(step))) return false;
    QvStream& st = conn->stream();
    st.decode();
    if (!st.skiprecord() || !st.route(status)) return false;
    bytes.clear();
    if (status == 1) {
        char tmpl[] = "/tmp/schedd-exec-XXXXXX";
        int fd = mkstemp(tmpl);
        // The name goes at once and the file lives on through its descriptor, so nothing is left
        // in /tmp whichever way the function ends.
        unlink(tmpl);
        st.skiprecord();
        NetFile f;
        const int64_t n = f.receiveFile(st, fd);
        bytes.assign(static_cast<size_t>(n > 0 ? n : 0), '\0');
        // pread takes an explicit offset, so it does not matter where receiving left the file
        // position. A short read clears the bytes, and the caller's comparison then fails instead
        // of passing on partial data.
        if (n > 0 && pread(fd, bytes.data(), bytes.size(), 0) != n) bytes.clear();
        close(fd);
    }
    return true;
}

// The files (executables, command files) the spool's job queue holds, by name (the schedd may be
// running: the database takes a second reader).
std::map<std::string, std::string> queuedExecutables(const TempDir& d) {
    std::map<std::string, std::string> out;
    JobQueue q(d.spool().c_str(), O_RDWR, 0600, nullptr);
    std::vector<std::string> names;
    // The names are collected first and the files read afterwards, so that getFile does not run
    // inside the scan's callback.
    q.scanFileNames([&](const std::string& n) { names.push_back(n); }, "test");
    for (const std::string& n : names) q.getFile(n, out[n], "test");
    return out;
}

// Executables beyond what the job queue takes go to spool files.
const std::string LargeExecutable(static_cast<size_t>(RkDaemon::ExecutableInQueueLimit) + 1, 'L');

// A set drops order and duplicates. Tests that care about either compare the vector or its size
// instead.
std::set<std::string> ids(const std::vector<QueriedJob>& jobs) {
    std::set<std::string> out;
    for (const QueriedJob& j : jobs) out.insert(j.id);
    return out;
}

// The stand-in program's output lines, run as a user.
std::vector<std::string> runSubmit(std::vector<std::string> args) {
    args.insert(args.begin(), QV_SUBMIT_PROGRAM);
    ChildProgram c(args);
    // The output is read to its end before the wait; the other way round, a child blocked on a
    // full pipe would never exit.
    std::vector<std::string> out = c.restOfOutput();
    c.wait();
    return out;
}

// Only root can start a program as another user, so the tests that do so skip when this is false.
bool haveNobody() { return getuid() == 0 && getpwnam("nobody") != nullptr; }

}  // namespace

TEST(JobNumbers, HandedOutInOrderAndNoneWhileDrained) {
    TempDir d;
    {
        // The inner scope ends this schedd before the next one starts on the same spool and
        // socket.
        Schedd drained(d, {"-D"});
        SubmitClient c = SubmitClient::unixPath(d.sock());
        // Asked twice, since a drained schedd must go on refusing and not only refuse the first
        // request.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(c.getJobid(), std::make_pair(std::string("Drained"), -1));
        SubmitResult r = c.submit(SubmitSpec());
        // Without a number there is no arrival to acknowledge, so the list is empty rather than
        // holding a 0.
        EXPECT_TRUE(r.acks.empty());
    }
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    auto [host, first] = c.getJobid();
    EXPECT_FALSE(host.empty());
    EXPECT_NE(host, "Drained");
    EXPECT_EQ(first, 1) << "the drained schedd used up no number";
    EXPECT_EQ(c.getJobid().second, 2);
    EXPECT_EQ(c.getJobid().second, 3);
}

TEST(JobArrival, BatchJobIsSpooledReportedAndQueryable) {
    TempDir d;
    Peer cm;
    // The peer listens before the schedd starts because its port is one of the schedd's arguments.
    int port = cm.listenTcp("127.0.0.1");
    ASSERT_GT(port, 0);
    cm.on(JobNewCmd, [](Exchange& x) { x.answer(1); });
    Schedd s(d, {"-c", std::to_string(port)});
    SubmitClient c = SubmitClient::unixPath(d.sock());
    SubmitSpec spec;
    spec.steps = 2;
    // The second executable is 200000 bytes long and is still expected in the queue, which keeps a
    // size well above a small script on the queue side of the limit.
    spec.executables = {"#!/bin/sh\necho one\n", std::string(200000, 'x')};
    SubmitResult r = c.submit(spec);
    // A batch job is answered twice: first for the job itself, then for the files that follow it.
    // A refusal of the job gives a single code, and a failure while taking the files gives 1 and
    // then 0.
    ASSERT_EQ(r.acks, (std::vector<int>{1, 1}));

    // The executables and the command file went into the job queue with the
    // job: no spool files.
    for (const char* f : {"ickpt.0", "ickpt.1", "ickpt.0.tmp", "jcf"})
        EXPECT_FALSE(exists(d.spoolFile(r.number, f))) << f;
    const std::map<std::string, std::string> queued = queuedExecutables(d);
    // Two executables and one command file; a count above 3 would mean a leftover row.
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued.at(JobQueue::executableName(r.number, 0)), spec.executables[0]);
    EXPECT_EQ(queued.at(JobQueue::executableName(r.number, 1)), spec.executables[1]);
    EXPECT_EQ(queued.at(JobQueue::commandFileName(r.number)), *spec.jcf);

    EXPECT_TRUE(cm.next(JobNewCmd)) << "the central manager hears of the new job";
    // The wait comes after the submission, and the event line is compared whole, so both the job
    // id and the name after it are fixed.
    auto ev = s.waitFor("event add ");
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, "event add " + r.jobId + " _Quarvelr_scheduler_ID_");

    auto all = c.query(Q::QUERY_ALL);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].id, r.jobId);
    EXPECT_EQ((*all)[0].steps, (std::vector<std::string>{r.jobId + ".0", r.jobId + ".1"}));
}

// A job whose steps the submit side read from its command file: the schedd
// holds the steps that a reparse of the file it keeps gives.
TEST(JobArrival, AJobFromItsCommandFileHasTheStepsItsReparseGives) {
    TempDir d;
    Peer cm;
    int port = cm.listenTcp("127.0.0.1");
    ASSERT_GT(port, 0);
    cm.on(JobNewCmd, [](Exchange& x) { x.answer(1); });
    Schedd s(d, {"-c", std::to_string(port)});
    SubmitClient c = SubmitClient::unixPath(d.sock());
    SubmitSpec spec;
    // Three queue statements make three steps. The second and third change a keyword in between,
    // so the steps are not copies of one another.
    spec.jcf = "# @ executable = /bin/echo\n# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\n"
               "# @ class = other\n# @ queue\n";
    spec.stepsFromJcf = true;
    SubmitResult r = c.submit(spec);
    ASSERT_EQ(r.acks, (std::vector<int>{1, 1}));
    const std::map<std::string, std::string> queued = queuedExecutables(d);
    const std::string kept = queued.at(JobQueue::commandFileName(r.number));
    EXPECT_EQ(kept, *spec.jcf);

    Job* again = nullptr;
    QvError* error = nullptr;
    // The reparse is given the number and host the schedd handed out, since these go into the step
    // ids; with others the ids could not match those from the query.
    ASSERT_EQ(0, qvparseText(string(kept.c_str()), &again, 210, r.number, r.host.c_str(), &error, "/", "/x", 1));
    std::vector<std::string> reparsed;
    JobStep::cursor_t cur = nullptr;
    for (Step* st = again->getFirstJobStep(cur); st != nullptr; st = again->getNextJobStep(cur))
        reparsed.push_back(st->id().data());
    // The ids were copied into strings above, so the job can be released before they are compared.
    again->rel_ref("test");
    auto all = c.query(Q::QUERY_ALL);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    // Both lists keep their order, so this also checks that the schedd returns the steps in the
    // order the command file queues them.
    EXPECT_EQ((*all)[0].steps, reparsed);
    EXPECT_EQ(reparsed.size(), 3u);
}

TEST(JobArrival, MakeresGoesStraightToTheCentralManager) {
    TempDir d;
    // One peer behind the job-update queue, one behind the central manager
    // queue itself.
    Peer updates, negotiator;
    int up = updates.listenTcp("127.0.0.1"), np = negotiator.listenTcp("127.0.0.1");
    ASSERT_GT(up, 0);
    ASSERT_GT(np, 0);
    // Both peers acknowledge new jobs, so a notice sent to the wrong one is taken and recorded
    // there rather than failing unnoticed.
    for (Peer* p : {&updates, &negotiator}) p->on(JobNewCmd, [](Exchange& x) { x.answer(1); });
    Schedd s(d, {"-c", std::to_string(up), "-n", std::to_string(np)});
    SubmitClient c = SubmitClient::unixPath(d.sock());
    // The peer in gets must hear of the job and the one in not_ must not. Only the word MAKERES
    // changes the path; an empty reservation and an ordinary reservation id both take the
    // job-update queue.
    const struct {
        const char* requested;
        Peer* gets;
        Peer* not_;
    } cases[] = {{"MAKERES", &negotiator, &updates}, {"", &updates, &negotiator}, {"host.3.r", &updates, &negotiator}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.requested);
        SubmitSpec spec;
        spec.steps = 2;
        spec.requestedReservation = k.requested;
        ASSERT_TRUE(c.submit(spec).accepted());
        EXPECT_TRUE(k.gets->next(JobNewCmd));
        // This is checked after the right peer has its notice, so a second notice sent alongside
        // has had time to arrive; 300 ms more of silence is taken as none.
        EXPECT_FALSE(k.not_->next(JobNewCmd, 300));
    }
}

TEST(JobArrival, InteractiveJobTakesNoFiles) {
    TempDir d;
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    SubmitSpec spec;
    spec.interactive = true;
    SubmitResult r = c.submit(spec);
    // The second acknowledgement comes for an interactive job too, although no file follows the
    // job.
    ASSERT_EQ(r.acks, (std::vector<int>{1, 1}));
    EXPECT_FALSE(exists(d.spoolFile(r.number, "ickpt.0")));
    EXPECT_FALSE(exists(d.spoolFile(r.number, "jcf")));
    EXPECT_TRUE(queuedExecutables(d).empty());
    auto all = c.query(Q::QUERY_ALL);
    ASSERT_TRUE(all);
    EXPECT_EQ(ids(*all), std::set<std::string>{r.jobId});
}

TEST(JobArrival, APeerAtVersion99SendsNoCommandFileFlag) {
    TempDir d;
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    SubmitSpec spec;
    // At this version the sender leaves out the flag that announces a command file, so the schedd
    // must not wait for one. The executable is still taken, and only the command file's row is
    // missing.
    spec.version = 99;
    SubmitResult r = c.submit(spec);
    ASSERT_EQ(r.acks, (std::vector<int>{1, 1}));
    const std::map<std::string, std::string> queued = queuedExecutables(d);
    EXPECT_EQ(queued.count(JobQueue::executableName(r.number, 0)), 1u);
    EXPECT_EQ(queued.count(JobQueue::commandFileName(r.number)), 0u);
    EXPECT_FALSE(exists(d.spoolFile(r.number, "jcf")));
}

TEST(JobArrival, BadInputLeavesNothingBehindAndTheDaemonServing) {
    // One bad submission and the acknowledgements it should get. The test runs the cases against
    // one schedd, so an earlier case that damaged it would show up in a later one.
    struct Case {
        const char* name;
        SubmitSpec spec;
        std::vector<int> acks;
    };
    std::vector<Case> cases;
    {
        // The job itself is well formed and gets its 1; the missing executables are noticed only
        // in the second stage, which answers 0.
        Case k{"zero executables", SubmitSpec(), {1, 0}};
        k.spec.executables.clear();
        cases.push_back(k);
    }
    {
        Case k{"a key not handed out", SubmitSpec(), {0}};
        // The schedd accepts only numbers it has given out, and this one is far above what the
        // test asks for.
        k.spec.key = 999;
        cases.push_back(k);
    }
    {
        Case k{"wendrel from a peer at 229", SubmitSpec(), {0}};
        k.spec.stepMode = 4;
        // Version 229 is one below the version that is admitted with the same step mode at the end
        // of this test, so the pair marks the boundary.
        k.spec.version = 229;
        cases.push_back(k);
    }
    {
        Case k{"stream cut after the first executable", SubmitSpec(), {1}};
        k.spec.executables = {"a", "b"};
        // Two executables are announced and one is sent. The job has its first 1 by then, and no
        // second answer comes because the sender is gone.
        k.spec.stopAfterExecutables = 1;
        cases.push_back(k);
    }
    TempDir d;
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    // This job must be in place before the last case is built, which borrows its step id. It also
    // has to survive the bad submissions: the query after each of them must return exactly this
    // job.
    SubmitResult kept = c.submit(SubmitSpec());
    ASSERT_TRUE(kept.accepted());
    {
        Case k{"a step id another job has", SubmitSpec(), {0}};
        k.spec.stepId = kept.jobId + ".0";
        cases.push_back(k);
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SubmitResult r = c.submit(k.spec);
        EXPECT_EQ(r.acks, k.acks);
        // Up to ten looks with 200 ms between them, at most 1.8 seconds of sleep. The last look
        // runs the expectation even when the ids differ, so a leftover job is reported instead of
        // the loop just running out.
        for (int i = 0; i < 10; ++i) {
            // The cut stream's job goes once the schedd sees the end.
            auto all = c.query(Q::QUERY_ALL);
            ASSERT_TRUE(all);
            if (ids(*all) == std::set<std::string>{kept.jobId} || i == 9) {
                EXPECT_EQ(ids(*all), std::set<std::string>{kept.jobId});
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_FALSE(exists(d.spoolFile(r.number, "ickpt.0")));
        EXPECT_FALSE(exists(d.spoolFile(r.number, "ickpt.0.tmp")));
        // Queue names are built from the job number, so the lookup is made only for a positive
        // one.
        if (r.number > 0) {
            EXPECT_EQ(queuedExecutables(d).count(JobQueue::executableName(r.number, 0)), 0u);
        }
    }
    // A WENDREL step from a newer peer goes to the energy admission, which
    // admits it.
    SubmitSpec newer;
    newer.stepMode = 4;
    newer.version = 230;
    EXPECT_EQ(c.submit(newer).acks, (std::vector<int>{1, 1}));
}

TEST(JobArrival, AStoreThatFailsAnswersZeroAndLeavesNoRow) {
    TempDir d;
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    {
        // The queue's database refuses every file row from now on.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((d.spool() + "/" + JobQueue::FileName).c_str(), &db), SQLITE_OK);
        // ABORT undoes only the statement that failed and keeps earlier changes of the
        // transaction. Rows already written for the job therefore go only if the schedd takes them
        // back, which the scan at the end checks.
        ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER no_files BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'full'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    SubmitResult r = c.submit(SubmitSpec());
    // The job was accepted before its files were stored, hence 1 first and 0 for the failed store.
    EXPECT_EQ(r.acks, (std::vector<int>{1, 0}));
    EXPECT_TRUE(queuedExecutables(d).empty());
    // Neither the trees nor the queue hold the job.
    auto all = c.query(Q::QUERY_ALL);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    // The queue is read directly as well, because a query alone would not show a row left in the
    // database that comes back at the next start.
    JobQueue q(d.spool().c_str(), O_RDWR, 0600, nullptr);
    EXPECT_EQ(q.scan([](Job* j) {
        Element::discard(j);
        return 0;
    }),
              0);
}

TEST(JobArrival, FailedRenameRemovesTheJobAndItsFiles) {
    TempDir d;
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    // The number is taken by hand, so that the final file name is known and can be blocked before
    // the job is sent under that number.
    auto [host, n] = c.getJobid();
    ASSERT_GT(n, 0);
    // A directory at the second executable's final name.
    ASSERT_EQ(mkdir(d.spoolFile(n, "ickpt.1").c_str(), 0700), 0);
    SubmitSpec spec;
    // The small executable goes to the queue and the large one to a spool file. The late failure
    // thus has to undo work in both places.
    spec.executables = {"a", LargeExecutable};
    SubmitResult r = c.send(spec, host, n);
    EXPECT_EQ(r.acks, (std::vector<int>{1, 0}));
    EXPECT_TRUE(queuedExecutables(d).empty());
    EXPECT_FALSE(exists(d.spoolFile(n, "ickpt.0")));
    // The temporary file is what the failed rename leaves in the spool, so the schedd has to
    // delete it itself.
    EXPECT_FALSE(exists(d.spoolFile(n, "ickpt.1.tmp")));
    auto all = c.query(Q::QUERY_ALL);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    // A key serves one arrival only.
    EXPECT_EQ(c.send(SubmitSpec(), host, n).acks, (std::vector<int>{0}));
}

TEST(JobArrival, CredentialFailureHoldsTheJobAndMails) {
    TempDir d;
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    SubmitSpec spec;
    // Missing credentials do not refuse the job: it is acknowledged and queued like others, and
    // the failure shows only in the hold and the mail.
    spec.sendCreds = false;
    SubmitResult first = c.submit(spec);
    ASSERT_EQ(first.acks, (std::vector<int>{1, 1}));
    auto m1 = s.waitFor("mail ");
    ASSERT_TRUE(m1) << s.p->errorOutput();
    const std::string owner = currentUserName();
    // rfind with position 0 matches only at the start of the line, so this is a prefix test. If
    // the tests run as root, the expected line starts "mail root root : ", with one name for the
    // administrators and one for the owner.
    EXPECT_EQ(m1->rfind("mail root " + owner + " : ", 0), 0u) << *m1 << " (administrators, then the owner)";
    EXPECT_NE(m1->find(first.jobId + "[job]. Job will be placed on User Hold."), std::string::npos) << *m1;
    SubmitResult second = c.submit(spec);
    ASSERT_EQ(second.acks, (std::vector<int>{1, 1}));
    // Reading goes on after the first mail line, so this finds the second job's mail and cannot
    // match the first one again.
    auto m2 = s.waitFor("mail ");
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->rfind("mail " + owner + " : ", 0), 0u) << *m2 << " (the owner only)";
    auto all = c.query(Q::QUERY_ALL);
    ASSERT_TRUE(all);
    EXPECT_EQ(ids(*all), (std::set<std::string>{first.jobId, second.jobId})) << "held, not dropped";
}

TEST(JobArrival, NobodySubmitsOrQueriesAsAnotherUser) {
    if (!haveNobody()) GTEST_SKIP() << "needs root and the user nobody";
    TempDir d;
    Schedd s(d);
    const std::string path = d.sock();
    // The same refused submission is run twice: this one checks that a single line comes out, the
    // next one looks at what the line says.
    EXPECT_EQ(runSubmit({"-u", path, "-U", "nobody", "-o", "root"}).size(), 1u);
    auto as_root = runSubmit({"-u", path, "-U", "nobody", "-o", "root"});
    ASSERT_EQ(as_root.size(), 1u);
    EXPECT_NE(as_root[0].find("acks 0"), std::string::npos) << as_root[0];
    // The same user submitting under its own name is accepted, which shows that the refusal above
    // comes from the differing owner and not from the user.
    auto own = runSubmit({"-u", path, "-U", "nobody"});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0].find("acks 1 1"), std::string::npos) << own[0];
    EXPECT_EQ(runSubmit({"-u", path, "-U", "nobody", "-Q", "1", "-A", "root"}),
              (std::vector<std::string>{"query 0 jobs"}))
        << "parameters naming another user get the ending integer alone";
    // One job is the expected total: the two submissions in root's name left nothing behind and
    // the user's own one is queued.
    EXPECT_EQ(runSubmit({"-u", path, "-U", "nobody", "-Q", "1"}), (std::vector<std::string>{"query 1 jobs"}));
}

TEST(Queries, ByUserJobAndStep) {
    TempDir d;
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    SubmitSpec two;
    two.steps = 2;
    // The first and third jobs have two steps and the second has one, so a reply that mixes up
    // jobs or returns whole jobs for a step query can be told from a right one.
    SubmitResult a = c.submit(two);
    SubmitResult b = c.submit(SubmitSpec());
    SubmitResult e = c.submit(two);
    ASSERT_TRUE(a.accepted() && b.accepted() && e.accepted());
    const std::string me = currentUserName();

    // The flags select which of the three lists are used and can be combined. want is compared in
    // order, including the order of steps within a job.
    struct Case {
        const char* name;
        int flags;
        std::vector<std::string> users, jobs, steps;
        std::vector<QueriedJob> want;
    };
    const std::string a0 = a.jobId + ".0", a1 = a.jobId + ".1", e1 = e.jobId + ".1";
    // A step query cuts a job down to the steps named, in the job's own order: asking for step 1
    // and then step 0 gives 0, 1. Naming the job by id as well, or asking for everything, gives it
    // whole. Names that match nothing are passed over without an error.
    std::vector<Case> cases = {
        {"all, in job id order", Q::QUERY_ALL, {}, {}, {}, {{a.jobId, me, {a0, a1}}, {b.jobId, me, {b.jobId + ".0"}}, {e.jobId, me, {e.jobId + ".0", e1}}}},
        {"an owner", Q::QUERY_USER, {"nosuchuser", me}, {}, {}, {{a.jobId, me, {a0, a1}}, {b.jobId, me, {b.jobId + ".0"}}, {e.jobId, me, {e.jobId + ".0", e1}}}},
        {"an empty user list", Q::QUERY_USER, {}, {}, {}, {}},
        {"job ids in the asked order, an unknown one skipped", Q::QUERY_JOBID, {}, {e.jobId, "no.such.9", a.jobId}, {}, {{e.jobId, me, {e.jobId + ".0", e1}}, {a.jobId, me, {a0, a1}}}},
        {"two steps of one job give one job", Q::QUERY_STEPID, {}, {}, {a1, a0}, {{a.jobId, me, {a0, a1}}}},
        {"one step of a job", Q::QUERY_STEPID, {}, {}, {e1}, {{e.jobId, me, {e1}}}},
        {"a job named both ways goes once, whole", Q::QUERY_JOBID | Q::QUERY_STEPID, {}, {a.jobId}, {a1, e1}, {{a.jobId, me, {a0, a1}}, {e.jobId, me, {e1}}}},
        {"all wins over step ids", Q::QUERY_ALL | Q::QUERY_STEPID, {}, {}, {e1}, {{a.jobId, me, {a0, a1}}, {b.jobId, me, {b.jobId + ".0"}}, {e.jobId, me, {e.jobId + ".0", e1}}}},
        {"verify from a non-administrator is a step query", Q::QUERY_STEPID_WITH_VERIFY, {}, {}, {e1}, {{e.jobId, me, {e1}}}},
        {"no known kind", 0x10, {}, {}, {}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto got = c.query(k.flags, k.users, k.jobs, k.steps);
        ASSERT_TRUE(got) << "the reply ends with the ending integer";
        // The sizes must agree before the loop below, which indexes want by the position in the
        // reply.
        ASSERT_EQ(got->size(), k.want.size());
        for (size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].id, k.want[i].id);
            EXPECT_EQ((*got)[i].owner, k.want[i].owner);
            EXPECT_EQ((*got)[i].steps, k.want[i].steps);
        }
    }
}

// Parameters that do not decode, among them a member of the wrong kind and a
// value cut off, get only the ending integer, with a job in the queue.
TEST(Queries, AMalformedQueryGetsOnlyTheEndingInteger) {
    TempDir d;
    Schedd s(d);
    ASSERT_TRUE(SubmitClient::unixPath(d.sock()).submit(SubmitSpec()).accepted());
    struct Case {
        const char* name;
        std::function<void(QvStream&)> body;
    };
    // route takes its argument by reference, because the same call also reads; the parameter v
    // gives it a variable, which lets the bodies below pass constants.
    auto word = [](QvStream& st, int v) { st.route(v); };
    // The first two bodies start like real parameters and go wrong at the flag: one gives it a
    // string type, the other stops before the value. The third is a valid element of a type that
    // is not a set of parameters, so decoding works but the result is unusable.
    const std::vector<Case> cases = {
        {"the flag as a string",
         [&](QvStream& st) {
             word(st, QV_QueryParmsType);
             word(st, QV_VarQueryParmsFlag);
             word(st, QV_StringType);
             std::string one = "1";
             st.route(one);
             word(st, 0);
         }},
        {"the flag cut off",
         [&](QvStream& st) {
             word(st, QV_QueryParmsType);
             word(st, QV_VarQueryParmsFlag);
             word(st, QV_IntegerType);
         }},
        {"an integer for the parameters", [&](QvStream& st) {
             word(st, QV_IntegerType);
             word(st, 1);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new connection for each case, so that half-read input from one cannot disturb the
        // next.
        auto c = PeerConnection::unixPath(d.sock(), 30, 5000);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(QueryJobsCmd).put([&](QvStream& st) {
            k.body(st);
            return true;
        })));
        QvStream& in = c->stream();
        in.decode();
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e));
        // The first element back must already be the integer. A job in its place makes the cast
        // null, which would mean the bad parameters had been treated as a query.
        auto* i = dynamic_cast<IntegerElement*>(e);
        ASSERT_NE(i, nullptr) << "a job came back";
        EXPECT_EQ(i->value, 9);
        Element::discard(e);
        in.skiprecord();
    }
}

TEST(CrashSafety, AcknowledgedJobsSurviveSigkill) {
    TempDir d;
    std::set<std::string> acked;
    std::mt19937 rng(std::random_device{}());
    // The client is started once, before any schedd, and runs through the kills, so it has to cope
    // with a socket that is missing or goes dead. It prints a line starting "acked " for a job
    // whose acknowledgement it received.
    ChildProgram client({QV_SUBMIT_PROGRAM, "-u", d.sock(), "-L"});
    // Twenty kills; each restart finds every acknowledged job.
    for (int round = 0; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Schedd s(d);
        SubmitClient c = SubmitClient::unixPath(d.sock());
        auto all = c.query(Q::QUERY_ALL);
        ASSERT_TRUE(all) << s.p->errorOutput();
        std::set<std::string> back = ids(*all);
        // The check goes one way only. The queue may hold jobs that are not in acked, since a kill
        // can fall between storing a job and the client hearing of it; an acknowledged job that is
        // missing is the failure.
        for (const std::string& id : acked) EXPECT_TRUE(back.count(id)) << id << " was acknowledged";
        // The client's jobs have one step, so another number would mean a job that was stored in
        // part.
        for (const QueriedJob& j : *all) EXPECT_EQ(j.steps.size(), 1u) << j.id << " is whole";
        if (round == 20) break;
        // The delay is random so that the kills land at different points of an arrival, from 20 to
        // 250 ms after the query.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(rng)));
        s.p->signal(SIGKILL);
        // The process must be gone before the client's lines are collected: after that no new
        // acknowledgement can be made, and the next round can start on the same spool.
        s.p->wait();
        // What was acknowledged before the kill; nothing more comes now.
        std::string line;
        // Reading stops after 50 ms without a line. The prefix is six characters long, so
        // substr(6) is the job id.
        while (client.readLine(line, 50))
            if (line.rfind("acked ", 0) == 0) acked.insert(line.substr(6));
    }
    // Without one acknowledged job the rounds above would have passed without checking anything.
    EXPECT_FALSE(acked.empty());
}

TEST(Stress, ArrivalsAndQueriesTogether) {
    TempDir d;
    Schedd s(d);
    std::vector<std::thread> ts;
    // The four threads add to this counter together, so it has to be atomic.
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            // Each thread has its own client, so the schedd sees the arrivals and queries from
            // separate clients at once.
            SubmitClient c = SubmitClient::unixPath(d.sock());
            for (int i = 0; i < 15; ++i) {
                if (c.submit(SubmitSpec()).accepted()) ++accepted;
                c.query(Q::QUERY_ALL);
            }
        });
    for (auto& t : ts) t.join();
    // Four threads with 15 jobs each make 60. The query below must give the same number, which
    // shows that concurrent arrivals neither lost a job nor left an extra one.
    EXPECT_EQ(accepted.load(), 60);
    auto all = SubmitClient::unixPath(d.sock()).query(Q::QUERY_ALL);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 60u);
}

namespace {

// Searches only the lines read so far, which is enough because the constructor reads up to the
// path line. It gives -1 when no port line was printed, so callers check for a positive value.
int portOf(const Schedd& s) {
    for (const std::string& l : s.lines)
        if (l.rfind("port ", 0) == 0) return std::atoi(l.c_str() + 5);
    return -1;
}

// Reads elements up to the closing integer: the job ids and that integer.
std::optional<std::pair<std::vector<std::string>, int>> readJobList(PeerConnection& c) {
    QvStream& s = c.stream();
    s.decode();
    std::vector<std::string> out;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return std::nullopt;
        if (auto* i = dynamic_cast<IntegerElement*>(e)) {
            const int v = i->value;
            Element::discard(e);
            s.skiprecord();
            return std::make_pair(out, v);
        }
        Job* j = dynamic_cast<Job*>(e);
        if (j == nullptr) {
            Element::discard(e);
            return std::nullopt;
        }
        // Jobs are counted by reference, unlike the integer, which is simply discarded. The
        // function takes a reference, copies the id into a string and then lets the job go.
        j->get_ref(nullptr);
        out.push_back(j->id().c_str());
        j->rel_ref(nullptr);
    }
}

}  // namespace

TEST(AllJobs, OnlyTheCentralManagerGetsTheList) {
    TempDir d;
    Peer cm;
    int cmPort = cm.listenTcp("127.0.0.1");
    cm.on(JobNewCmd, [](Exchange& x) { x.answer(1); });
    // One peer stands behind both queues, so a notice reaches it whichever way it is sent. Port 0
    // leaves the choice to the system, and the schedd prints the port it got.
    Schedd s(d, {"-c", std::to_string(cmPort), "-n", std::to_string(cmPort), "-p", "0"});
    const int port = portOf(s);
    ASSERT_GT(port, 0);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    SubmitResult a = c.submit(SubmitSpec()), b = c.submit(SubmitSpec());
    ASSERT_TRUE(a.accepted() && b.accepted());

    // This connection stays open for the rest of the test: the list is read from it, and the
    // command that releases the queue goes out on it later.
    auto fromCm = PeerConnection::tcp("127.0.0.1", port, "127.0.0.1", 10);
    ASSERT_TRUE(fromCm && fromCm->send(Outgoing(SendAllJobsCmd)));
    auto list = readJobList(*fromCm);
    ASSERT_TRUE(list) << s.p->errorOutput();
    EXPECT_EQ(list->first, (std::vector<std::string>{a.jobId, b.jobId}));
    EXPECT_EQ(list->second, 2) << "the count closes the list";
    // A busy machine can make the queue to the manager wait for its next try.
    ASSERT_TRUE(cm.next(JobNewCmd, 120000) && cm.next(JobNewCmd, 120000)) << "both jobs went out before the list";

    // The list leaves the queue to the central manager held: a new job's 7
    // waits for the manager's 118.
    SubmitResult held = c.submit(SubmitSpec());
    ASSERT_TRUE(held.accepted());
    // The job is accepted while the queue is held, so holding delays the notice but not the
    // submitter. One second of silence is taken as proof that it was not sent.
    EXPECT_FALSE(cm.next(JobNewCmd, 1000)) << "held until 118";
    ASSERT_TRUE(fromCm->send(Outgoing(EnableNegotiatorQueue)));
    auto ack = fromCm->readAck();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, 1);
    EXPECT_TRUE(cm.next(JobNewCmd)) << "sent once the queue is unblocked";

    // The same request over the local socket is not from the manager, and it gets no record at all
    // instead of an empty list.
    auto other = PeerConnection::unixPath(d.sock(), 2);
    ASSERT_TRUE(other && other->send(Outgoing(SendAllJobsCmd)));
    EXPECT_FALSE(other->readRecord()) << "not the central manager: nothing";
}

TEST(History, FetchedWholeAndEmptiedOnlyWhenAcknowledged) {
    TempDir d;
    const std::string hist = d.path + "/history";
    // The results used are -2 when no history is kept, -1 when it is empty and 1 when a file
    // follows. left is the size of the history afterwards: "records" has 7 bytes, so 7 when kept
    // and 0 when emptied.
    struct Case {
        const char* name;
        const char* contents;  // null: the schedd keeps no history
        int ack;
        int result;
        size_t left;
    } cases[] = {
        {"no history kept", nullptr, 0, -2, 0},
        {"an empty history", "", 0, -1, 0},
        {"kept when the requester answers 0", "records", 0, 1, 7},
        {"emptied when it answers 1", "records", 1, 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> args;
        if (k.contents) {
            // Mode w truncates, so each case starts from its own contents whatever the case before
            // left in the file.
            FILE* f = std::fopen(hist.c_str(), "w");
            ASSERT_TRUE(f);
            std::fputs(k.contents, f);
            std::fclose(f);
            args = {"-H", hist};
        }
        Schedd s(d, args);
        auto c = PeerConnection::unixPath(d.sock(), 10);
        ASSERT_TRUE(c && c->send(Outgoing(GetHistoryCmd).putInt(0)));
        QvStream& st = c->stream();
        st.decode();
        st.skiprecord();
        int result = 0;
        ASSERT_TRUE(st.route(result));
        EXPECT_EQ(result, k.result);
        // Only result 1 is followed by the file, and only then does the schedd expect an answer;
        // in the other cases the conversation is over after the status.
        if (result == 1) {
            char tmpl[] = "/tmp/schedd-hist-XXXXXX";
            int fd = mkstemp(tmpl);
            unlink(tmpl);
            NetFile f;
            EXPECT_EQ(f.receiveFile(st, fd), static_cast<int64_t>(std::strlen(k.contents)));
            close(fd);
            // This integer decides the fate of the history: with 0 the records stay for another
            // fetch, with 1 the schedd may empty the file.
            ASSERT_TRUE(c->send(Outgoing::record().putInt(k.ack)));
        }
        c->endOfTransmission();
        // The schedd acts on the answer after it was sent, so the size is looked at only once the
        // schedd has closed its side. Looking sooner could find the file before it is emptied.
        ASSERT_TRUE(c->waitClosed(10000));
        struct stat sb;
        if (k.contents) {
            ASSERT_EQ(stat(hist.c_str(), &sb), 0);
            EXPECT_EQ(static_cast<size_t>(sb.st_size), k.left);
        }
    }
}

TEST(Executables, AStarterGetsTheQueueOrSpoolCopyOrAStatusOfZero) {
    TempDir d;
    Schedd s(d);
    SubmitClient c = SubmitClient::unixPath(d.sock());
    SubmitSpec spec;
    spec.executables = {"first executable", "second"};
    SubmitResult r = c.submit(spec);
    ASSERT_TRUE(r.accepted());
    // Executables too large for the queue are spool files, as all were in
    // spools written before the queue held them.
    SubmitSpec large;
    large.executables = {LargeExecutable};
    SubmitResult big = c.submit(large);
    ASSERT_TRUE(big.accepted());
    struct stat st;
    // The first job went to the queue; this one is checked on disk for its full size and for a
    // mode that only the owner can use, and then for its absence from the queue.
    ASSERT_EQ(stat(d.spoolFile(big.number, "ickpt.0").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), LargeExecutable.size());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(queuedExecutables(d).count(JobQueue::executableName(big.number, 0)), 0u);

    int status = -1;
    std::string bytes;
    ASSERT_TRUE(fetchExecutable(d, r.jobId + ".0", status, bytes));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(bytes, "first executable");
    // The status is reset before each fetch, so that a value left by the previous one cannot pass
    // for an answer.
    status = -1;
    ASSERT_TRUE(fetchExecutable(d, big.jobId + ".0", status, bytes));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(bytes == LargeExecutable) << bytes.size() << " bytes";

    // The step is still known to the schedd and only its file is gone, which must give a status of
    // 0 rather than a dropped connection. The unknown step at the end is the opposite case: it
    // gets no answer.
    ASSERT_EQ(unlink(d.spoolFile(big.number, "ickpt.0").c_str()), 0);
    status = -1;
    ASSERT_TRUE(fetchExecutable(d, big.jobId + ".0", status, bytes));
    EXPECT_EQ(status, 0) << "a missing spool copy";

    EXPECT_FALSE(fetchExecutable(d, "no.such.1.0", status, bytes)) << "an unknown step gets no reply";
}

TEST(JobArrival, EnergyAdmissionRefusesAndReports) {
    TempDir d;
    Schedd s(d, {"-E", "2000:1600,2000,2400"});
    SubmitClient c = SubmitClient::unixPath(d.sock());
    const std::string out = d.path + "/energy.txt";
    // A refused job gets one code in place of the first 1, and the code tells the reason: 229 for
    // a missing tag, 228 for a frequency that is not permitted, 230 for an output file that cannot
    // be written. Accepted jobs get the usual pair of ones.
    struct Case {
        const char* what;
        int freq;
        const char* tag;
        int sharing;
        std::string file;
        std::vector<int> acks;
    } cases[] = {
        {"a frequency without a tag", 2400, "", 3, "", {229}},
        {"a frequency the class does not permit", 2400, "t1", 3, "", {228}},
        {"shared nodes", 0, "t1", 0, "", {1, 1}},
        {"the owner's first run of a tag", 0, "t1", 3, "", {1, 1}},
        {"a refusal written to the output file", 2400, "", 3, out, {229}},
        {"an output directory that is not there", 0, "t1", 3, d.path + "/none/e.txt", {230}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SubmitSpec spec;
        spec.setFrequency = k.freq;
        spec.energyTag = k.tag;
        spec.sharingType = k.sharing;
        spec.energyOutputFile = k.file;
        SubmitResult r = c.submit(spec);
        EXPECT_EQ(r.acks, k.acks);
        if (k.file == out) {
            // The report names the refused job's first step, so the expected text is built from
            // the number this submission was given.
            const std::string want = "=================== Job Energy Report ===================\n"
                                     "           Step ID: " + r.jobId + ".0\nEnergy Job Message:\n"
                                     "ERROR: No energy tag is specified.\n"
                                     "=========================================================\n\n";
            std::string got;
            // The file may appear after the acknowledgement, so it is read again every 10 ms, for
            // up to 3000 tries or about 30 seconds. Reading it whole each time means a
            // half-written report only costs another try.
            for (int i = 0; i < 3000 && got != want; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::ifstream in(out);
                got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            EXPECT_EQ(want, got);
        }
    }
    // The schedd must refuse the job and not create the missing directory.
    EXPECT_FALSE(exists(d.path + "/none"));
    auto all = c.query(Q::QUERY_ALL);
    ASSERT_TRUE(all);
    // The two are the job on shared nodes and the owner's first run of a tag; the four refused
    // ones must leave nothing in the queue.
    EXPECT_EQ(all->size(), 2u) << "only the two accepted jobs are queued";
}
