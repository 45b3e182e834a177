// Reading the spool back after a restart: every job into the trees and its
// state queues, leftover job files removed, ended jobs terminated, the old
// spool format migrated once, unreadable spools ending the daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <chrono>
#include <thread>

#include "SpoolFixtures.h"
#include "queue/OldSpoolFile.h"
#include "FairShare/FairShareData.h"
#include "job/Reservation.h"
#include "queue/FairShareQueue.h"
#include "queue/ReservationQueue.h"
#include "schedd/ScheddJob.h"

using namespace scheddtest;

namespace {

// Checks what a daemon rebuilds from a spool directory. The tests fill a temporary directory
// through queues of their own, old-format files or bare touched files, then run createQueues and
// readQueues, in that order, on a SpoolDaemon. They compare its trees, counts, recorded calls and
// exit code, and the files left behind, with what was stored. Queues opened directly get this
// empty error callback, so their failures show up in the return codes the tests assert.
void noError(const char*) {}

// Stores jobs the way a running schedd leaves them, through a queue of its own.
void spoolJobs(const SpoolDir& dir, std::initializer_list<RkJob*> jobs) {
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, noError);
    ASSERT_TRUE(q.isOpen());
    for (RkJob* j : jobs) {
        ASSERT_EQ(q.store(*j), 0);
        // Gives up the caller's reference, so a test must not touch a job after passing it in.
        j->rel_ref("test");
    }
}

RkJob* jobWith(int number, std::initializer_list<Step::state_code> states) {
    RkJob* j = makeJob(number, static_cast<int>(states.size()));
    j->queueKey(number);
    int i = 0;
    for (Step::state_code s : states) stepOf(j, i++)->state(s);
    return j;
}

// A missing file gives -1, which keeps it apart from an empty one.
off_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST(SpoolRecovery, JobsInEveryStateComeBackOnceAndEndedJobsTerminate) {
    SpoolDir dir;
    RkJob* active = jobWith(1, {Step::STATE_RUNNING, Step::STATE_IDLE, Step::STATE_PENDING});
    addMachine(stepOf(active, 0), "spoolnode1", Status::STATE_RUNNING);
    // Only step 0 gets a machine, so the two ended steps show both cases: one with a startd to
    // tell and one without.
    RkJob* ended = jobWith(2, {Step::STATE_COMPLETED, Step::STATE_REMOVED});
    addMachine(stepOf(ended, 0), "spoolnode2", Status::STATE_COMPLETED);
    // One step is still idle, so this job has to stay although its other step has ended.
    RkJob* half = jobWith(3, {Step::STATE_COMPLETED, Step::STATE_IDLE});
    spoolJobs(dir, {active, ended, half});
    {
        // Files kept in the queue: the ended job's, the live one's and one of
        // an unknown key.
        JobQueue q(dir.path.c_str(), O_RDWR, 0660, noError);
        ASSERT_EQ(q.putRecords({},
                               {{JobQueue::executableName(2, 0), "e0"},
                                {JobQueue::executableName(2, 1), "e1"},
                                {JobQueue::commandFileName(2), "# @ queue"},
                                {JobQueue::executableName(3, 0), "kept"},
                                {JobQueue::commandFileName(3), "# @ queue"},
                                {JobQueue::executableName(42, 0), "orphan"}},
                               "test"),
                  0);
    }
    // The number after "job" is the queue key, padded to six digits: 1 and 3 are live jobs, 2 has
    // ended and 42 belongs to no stored job.
    for (const char* f : {"job000001.jcf", "job000001.ickpt.0", "job000002.jcf", "job000002.ickpt.1",
                          "job000002.ckpt.0", "job000003.jcf", "job000042.ickpt.0", "job000042.jcf",
                          "job000001.ickpt.1.tmp", "job000042.ickpt.0.tmp"})
        dir.touch(f);

    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    ASSERT_EQ(d.readQueues(), 0);
    EXPECT_EQ(d.exitCode, -1);

    // Active steps ask their startds; the ended step with a machine tells its
    // startd to remove its files; the one without machines sends nothing.
    EXPECT_EQ(d.verified, (std::vector<std::string>{"host.1.0", "host.1.2"}));
    ASSERT_EQ(d.hierarchical.size(), 1u);
    EXPECT_EQ(d.hierarchical[0], std::make_pair(std::string("host.2.0"), 17));
    EXPECT_EQ(d.hierarchicalNodes[0], std::vector<std::string>{"spoolnode2"});

    // Each step counted once; no wrapper is left initializing.
    const RkDaemon::Counts c = d.counts();
    // Over the three jobs: host.1.0 runs, host.1.1 and host.3.1 are idle, host.1.2 is pending,
    // host.2.0 and host.3.0 are completed and host.2.1 is removed. The steps of job 2 count even
    // though the job itself leaves the trees.
    EXPECT_EQ(c.jobsRunning, 1);
    EXPECT_EQ(c.jobsIdle, 2);
    EXPECT_EQ(c.jobsPending, 1);
    EXPECT_EQ(c.jobsCompleted, 2);
    EXPECT_EQ(c.jobsRemoved, 1);
    ScheddStep* ss = d.findStep(string("host.3.0"), "test");
    ASSERT_NE(ss, nullptr);
    EXPECT_FALSE(ss->isInitializing());
    ss->rel_stepRef("test");

    // The job whose steps all ended is gone from the trees, the queue and the spool.
    EXPECT_EQ(treeState(d, "host.2.0"), -1);
    EXPECT_EQ(treeState(d, "host.1.0"), Step::STATE_RUNNING);
    EXPECT_EQ(treeState(d, "host.3.1"), Step::STATE_IDLE);
    for (const char* f : {"job000002.jcf", "job000002.ickpt.1", "job000002.ckpt.0"}) EXPECT_FALSE(dir.has(f)) << f;
    std::vector<std::string> left;
    // The callback has to dispose of each job it is handed, and returning 0 lets the scan go on to
    // the next one.
    d.spool().jobQueue()->scan([&](Job* j) {
        left.push_back(j->id().c_str());
        Element::discard(j);
        return 0;
    });
    EXPECT_EQ(left, (std::vector<std::string>{"host.1", "host.3"}));
    std::vector<std::string> files;
    d.spool().jobQueue()->scanFileNames([&](const std::string& n) { files.push_back(n); }, "test");
    // These are the records inside the queue, not files in the directory: those of ended job 2 and
    // unknown key 42 are gone, those of live job 3 remain.
    EXPECT_EQ(files, (std::vector<std::string>{"job000003.ickpt.0", "job000003.jcf"}));
    std::string kept;
    EXPECT_EQ(d.spool().jobQueue()->executable(3, 0, kept), 1);
    EXPECT_EQ(kept, "kept");

    // Leftovers of unknown keys go; the live databases and their journals stay.
    EXPECT_FALSE(dir.has("job000042.ickpt.0"));
    EXPECT_FALSE(dir.has("job000042.jcf"));
    // A temporary executable goes even when its job is known: its arrival
    // died with the last run.
    EXPECT_FALSE(dir.has("job000001.ickpt.1.tmp"));
    EXPECT_FALSE(dir.has("job000042.ickpt.0.tmp"));
    // Checked while the daemon is still alive and has its databases open, since the -wal and -shm
    // files accompany an open database.
    for (const char* f : {"job000001.jcf", "job000001.ickpt.0", "job000003.jcf", JobQueue::FileName, "qv_jobs.db-wal",
                          "qv_jobs.db-shm", ReservationQueue::FileName})
        EXPECT_TRUE(dir.has(f)) << f;
}

TEST(SpoolRecovery, AnEndedStepGetsOneHistoryRecordAcrossRestarts) {
    SpoolDir dir;
    const std::string history = dir.file("history");
    // The running step keeps the job in the spool, so the completed step is read again at the
    // second start and could be recorded twice.
    RkJob* j = jobWith(5, {Step::STATE_COMPLETED, Step::STATE_RUNNING});
    stepOf(j, 0)->setAcctingBits(1);
    spoolJobs(dir, {j});
    off_t afterFirst = -1;
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        // Each pass destroys its daemon at the end, so the next one starts from the disk alone.
        SpoolDaemon d(dir.path);
        // History must be switched on before readQueues, because the record is written while the
        // spool is read.
        d.processFlags(RkDaemon::KeepJobHistory);
        d.jobHistoryFile(string(history.c_str()));
        ASSERT_EQ(d.createQueues(), 0);
        ASSERT_EQ(d.readQueues(), 0);
        EXPECT_EQ(treeState(d, "host.5.1"), Step::STATE_RUNNING);
        if (restart == 0) {
            afterFirst = fileSize(history);
        } else {
            // An unchanged size means the second start appended nothing.
            EXPECT_EQ(fileSize(history), afterFirst);
        }
    }
    // Without this the test would pass if no history were written at all, as a missing file
    // measures -1 in both rounds.
    EXPECT_GT(afterFirst, 0);
}

TEST(SpoolRecovery, StoreCompleteStepStatusStoresTheNewStateAndKeepsTheCurrentOne) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    RkJob* j = jobWith(6, {Step::STATE_RUNNING});
    RkStep* s = stepOf(j, 0);
    // The spooled copy gets the new state while the step in memory stays running and notes the new
    // state as lastState.
    d.storeCompleteStepStatus(s, Step::STATE_COMPLETED);
    EXPECT_EQ(s->state(), Step::STATE_RUNNING);
    EXPECT_EQ(s->lastState(), Step::STATE_COMPLETED);
    // Starts from a state that is not expected, so a scan that finds no job fails the check below.
    Step::state_code stored = Step::STATE_IDLE;
    d.spool().jobQueue()->scan([&](Job* got) {
        // Taking and releasing a reference disposes of the scanned job once its state has been
        // copied out.
        got->get_ref("test");
        JobStep::cursor_t c = nullptr;
        stored = got->getFirstJobStep(c)->state();
        got->rel_ref("test");
        return 0;
    });
    EXPECT_EQ(stored, Step::STATE_COMPLETED);
    j->rel_ref("test");
}

TEST(SpoolRecovery, EmptySpoolAndFileKeys) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    ASSERT_EQ(d.readQueues(), 0);
    EXPECT_EQ(d.counts().jobsIdle, 0);
    EXPECT_TRUE(d.verified.empty());
    // The key is the first run of digits: leading zeros drop out, a later number such as the step
    // in "job7.ckpt.1" is ignored, "job12b34.jcf" stops at 12, and a name without digits gives 0.
    struct {
        const char* name;
        int key;
    } cases[] = {{"job000123.jcf", 123}, {"job000042.ickpt.0", 42}, {"job7.ckpt.1", 7}, {"jobjob12.jcf", 12},
                 {"job12b34.jcf", 12}, {"job.jcf", 0}, {"jobs", 0}};
    for (const auto& k : cases) EXPECT_EQ(ScheddSpool::keyOfFile(k.name), k.key) << k.name;
}

TEST(SpoolRecovery, OldSpoolIsMigratedOnceWithEitherHalf) {
    struct Case {
        const char* name;
        bool keepDir;
        bool keepPag;
        bool garbage;
    } cases[] = {{"both", true, true, false},
                 {"pag only", false, true, false},
                 {"dir only", true, false, false},
                 {"one record unreadable", true, true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SpoolDir dir;
        OldSpoolFile old(dir.file("job_queue"));
        for (int n : {7, 8}) {
            RkJob* j = jobWith(n, {Step::STATE_IDLE});
            std::string bytes;
            ASSERT_TRUE(ObjectQueue::encodeObject(j, bytes));
            ASSERT_EQ(old.store(j->id().c_str(), bytes), 0);
            j->rel_ref("test");
        }
        // The stored counter is one ahead of what peekNextID reports, so 17 comes back as 16
        // below.
        ASSERT_EQ(old.store(JobQueue::NextName, "17"), 0);
        if (k.garbage) {
            // This record cannot be decoded as a job; hosts 7 and 8 must still be migrated around
            // it.
            ASSERT_EQ(old.store("host.9", "not a job"), 0);
        }
        if (!k.keepDir) ::unlink(old.dirPath().c_str());
        if (!k.keepPag) ::unlink(old.pagPath().c_str());
        {
            SpoolDaemon d(dir.path);
            ASSERT_EQ(d.createQueues(), 0);
            ASSERT_EQ(d.readQueues(), 0);
            // The records live in the .pag half: with it alone both jobs come back, with the .dir
            // half alone there is nothing to recover.
            const int expected = k.keepPag ? Step::STATE_IDLE : -1;
            EXPECT_EQ(treeState(d, "host.7.0"), expected);
            EXPECT_EQ(treeState(d, "host.8.0"), expected);
            EXPECT_FALSE(dir.has("job_queue.pag"));
            EXPECT_FALSE(dir.has("job_queue.dir"));
            // An incomplete migration keeps the old files aside.
            EXPECT_EQ(dir.has("unmigrated.job_queue.pag"), k.garbage);
            // Without the .pag half the old counter is lost too, and numbering begins at 1.
            EXPECT_EQ(d.spool().jobQueue()->peekNextID(), k.keepPag ? 16 : 1);
        }
        // A second start finds nothing to migrate and the same jobs.
        SpoolDaemon again(dir.path);
        ASSERT_EQ(again.createQueues(), 0);
        ASSERT_EQ(again.readQueues(), 0);
        // Also holds after the incomplete migration: the files set aside do not disturb the jobs
        // already moved.
        EXPECT_EQ(treeState(again, "host.7.0"), k.keepPag ? Step::STATE_IDLE : -1);
    }
}

TEST(SpoolRecovery, UnreadableOrUnopenableSpoolsGiveTheirExitCodes) {
    {
        SpoolDir dir;
        SpoolDaemon d(dir.path + "/missing");
        // The directory does not exist, so creating the queue already fails, before any reading.
        EXPECT_NE(d.createJobQueue(), 0);
    }
    // Damages one of the three databases at a time, to show that each alone is enough to stop the
    // start.
    for (const char* file : {JobQueue::FileName, ReservationQueue::FileName, "qv_fairshare.db"}) {
        SCOPED_TRACE(file);
        SpoolDir dir;
        {
            std::ofstream junk(dir.file(file));
            junk << std::string(4096, 'z');
        }
        SpoolDaemon d(dir.path);
        // Opening the junk file still succeeds; the damage is noticed when readQueues reads it,
        // which both returns the exit code and hands it to the daemon's exit.
        ASSERT_EQ(d.createQueues(), 0);
        EXPECT_EQ(d.readQueues(), ScheddSpool::SpoolReadExit);
        EXPECT_EQ(d.exitCode, ScheddSpool::SpoolReadExit);
    }
}

TEST(SpoolRecovery, ClearSpoolDirectoryRemovesTheJobsFiles) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    RkJob* j = jobWith(11, {Step::STATE_IDLE, Step::STATE_IDLE});
    ASSERT_EQ(d.insertJob(j, 0), 0);
    // Covers the files of both steps, plus one of the neighbouring key 12 that must survive.
    for (const char* f : {"job000011.jcf", "job000011.ickpt.0", "job000011.ickpt.1", "job000011.ckpt.1",
                          "job000012.jcf"})
        dir.touch(f);
    d.clearSpoolDirectory(j, 1);
    for (const char* f : {"job000011.jcf", "job000011.ickpt.0", "job000011.ickpt.1", "job000011.ckpt.1"})
        EXPECT_FALSE(dir.has(f)) << f;
    EXPECT_TRUE(dir.has("job000012.jcf"));
    // Takes the job out of the daemon first; the test's own reference is released separately after
    // it.
    d.deleteJob(j);
    j->rel_ref("test");
}

TEST(SpoolRecovery, ReservationsAndFairShareDataComeBackAndMigrate) {
    SpoolDir dir;
    // An old reservation spool and an old fair-share spool, and one
    // reservation already in the new queue.
    OldSpoolFile oldRes(dir.file("reservation_queue"));
    for (const char* id : {"host.r.1", "host.r.2"}) {
        Reservation* r = new Reservation(string(id));
        r->get_ref("test");
        std::string bytes;
        ASSERT_TRUE(ObjectQueue::encodeObject(r, bytes));
        ASSERT_EQ(oldRes.store(id, bytes), 0);
        r->rel_ref("test");
    }
    ASSERT_EQ(oldRes.store(ReservationQueue::NextName, "5"), 0);
    OldSpoolFile oldFs(dir.file("fair_share_queue"));
    std::string fsBytes;
    ASSERT_TRUE(FairShareQueue::encode(FairShareData("alice", FairShareData::FAIRSHARE_USER, 12, 1, 100), fsBytes));
    ASSERT_EQ(oldFs.store("alice", fsBytes), 0);
    {
        // The scope closes this queue before the daemon opens the same database.
        ReservationQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, noError);
        Reservation* r = new Reservation(string("host.r.3"));
        r->get_ref("test");
        ASSERT_EQ(q.store(*r), 0);
        r->rel_ref("test");
    }
    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    ASSERT_EQ(d.readQueues(), 0);
    std::vector<std::string> ids;
    for (auto& e : d.spool().reservationTree()) ids.push_back(e.first);
    // Old and new reservations are merged: the two migrated ones join host.r.3, which was there
    // before.
    EXPECT_EQ(ids, (std::vector<std::string>{"host.r.1", "host.r.2", "host.r.3"}));
    // The old counter 5 is carried over and reads as 4, past the highest reservation present,
    // host.r.3.
    EXPECT_EQ(d.spool().reservationQueue()->peekNextID(), 4);
    ASSERT_EQ(d.spool().fairShareTable().size(), 1);
    EXPECT_DOUBLE_EQ(d.spool().fairShareTable().find("alice")->cpu(), 12);
    for (const char* f : {"reservation_queue.pag", "reservation_queue.dir", "fair_share_queue.pag",
                          "fair_share_queue.dir"})
        EXPECT_FALSE(dir.has(f)) << f;
}

TEST(SpoolRecovery, APendingMachineFailureGetsAStatusThreadInsteadOfAVerify) {
    SpoolDir dir;
    // Two alike steps; only the first carries the pending machine failure.
    RkJob* jobs[2];
    for (int k = 0; k < 2; ++k) {
        jobs[k] = jobWith(13 + k, {Step::STATE_RUNNING});
        RkStep* s = stepOf(jobs[k], 0);
        const std::string node = "spoolnode" + std::to_string(13 + k);
        addMachine(s, (node + "a").c_str(), Status::STATE_RUNNING);
        addMachine(s, (node + "b").c_str(), Status::STATE_MACHINE_DOWN);
        // The flag is the sole difference in kind between the steps: both run and both have a
        // second machine that is down.
        if (k == 0) s->getStepVars().flags(ScheddSpool::STEPVARS_FLAG_PENDING_MACHFAILURE);
    }
    spoolJobs(dir, {jobs[0], jobs[1]});
    SpoolDaemon d(dir.path);
    ASSERT_EQ(d.createQueues(), 0);
    ASSERT_EQ(d.readQueues(), 0);
    // The flagged step is left out of the verify calls.
    EXPECT_EQ(d.verified, std::vector<std::string>{"host.14.0"});
    ScheddStep* failed = d.findStep(string("host.13.0"), "test");
    ScheddStep* plain = d.findStep(string("host.14.0"), "test");
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(plain, nullptr);
    // Reading the spool clears the flag, so the pending failure is taken up once.
    EXPECT_FALSE(failed->step()->getStepVars().flagIsSet(ScheddSpool::STEPVARS_FLAG_PENDING_MACHFAILURE));
    // The status thread gives its step reference back when it is done.
    for (int i = 0; i < 10000 && failed->display_ref() != plain->display_ref(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(failed->display_ref(), plain->display_ref());
    {
        // The list is shared with the status thread, hence the lock around the comparison.
        std::lock_guard<std::mutex> g(d.vacated_m);
        EXPECT_EQ(d.vacated, std::vector<std::string>{"host.13.0"});
    }
    failed->rel_stepRef("test");
    plain->rel_stepRef("test");
}
