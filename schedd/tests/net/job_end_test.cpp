// The end of a job after its last step, against a peer playing the central
// manager and a real spool: termination, the reservation of a recurring job,
// outside schedulers' jobs, and the output file mails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <thread>

#include "../SpoolFixtures.h"
#include "fwork/AllCommands.h"
#include "fwork/Mailer.h"
#include "fwork/MachineStreamQueue.h"
#include "job/ClusterInfo.h"
#include "job/Credential.h"
#include "job/Reservation.h"
#include "schedd/ScheddJob.h"
#include "standins/peer/Peer.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Follows a job from the completion of its steps to its removal, or to its next occurrence if its
// reservation recurs. runningJob stores a job in a real spool directory and inserts it in the
// daemon, and complete() then ends one step at a time under its lock. The rest of the job's end
// may happen later, so tests poll with eventually() before they look at the trees, the spool, the
// history file or the mails. EndDaemon keeps mails in a list instead of sending them, and FakeCM
// answers as the central manager.
bool eventually(const std::function<bool()>& f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep, so a condition that came true during it still counts.
    // With ms below 10 the loop does not run and this is the single check.
    return f();
}

void noError(const char*) {}

struct Mail {
    std::string to, subject, body;
};

// Builds one mail in cur and adds it to the shared list on send(), so a mail that is never sent is
// never counted. The list and its mutex belong to the daemon and must outlive the mailer.
struct ListMailer : Mailer {
    std::mutex* m;
    std::vector<Mail>* out;
    Mail cur;
    ListMailer(std::mutex* mm, std::vector<Mail>* o) : m(mm), out(o) {}
    void initialize(string r, string, string s) override { cur = {r.c_str(), s.c_str(), ""}; }
    void append_line(const char* format, ...) override {
        va_list ap;
        va_start(ap, format);
        char buf[4096];
        // Output is bounded by the buffer: one call adds at most 4095 characters and the rest is
        // cut.
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        cur.body += buf;
    }
    int send() override {
        // All mailers of a daemon push to the same vector, possibly while the test asks for
        // mailCount().
        std::lock_guard<std::mutex> g(*m);
        out->push_back(cur);
        return 1;
    }
};

struct EndDaemon : SpoolDaemon {
    std::mutex mail_m;
    std::vector<Mail> mails;
    explicit EndDaemon(const std::string& dir) : SpoolDaemon(dir) {}
    Mailer* newLocalMailer() override { return new ListMailer(&mail_m, &mails); }
    size_t mailCount() {
        std::lock_guard<std::mutex> g(mail_m);
        return mails.size();
    }
};

// The central manager: 1 for everything, and for 171 the binding id 7 and 1.
struct FakeCM {
    Peer peer;
    int port;
    FakeCM() : port(peer.listenTcp("127.0.0.1")) {
        for (int c = -1; c <= 240; ++c) peer.on(c, [](Exchange& x) { x.answer(1); });
        // Set after the loop, so that this two-integer reply is the last handler given for the
        // command and not the plain 1.
        peer.on(RecurringJobArrivedCmd, [](Exchange& x) { x.reply(Outgoing::record().putInt(7).putInt(1)); });
    }
};

// A recurring reservation whose next start the test chooses.
struct TestReservation : Reservation {
    // nextOccurrence() returns this whatever time it is asked about, so a test can place the next
    // start before or after the expiration without regard to the clock.
    time_t next = 0;
    explicit TestReservation(const char* id) : Reservation(string(id)) {}
    time_t nextOccurrence(time_t) const override { return next; }
};

// A job of n running steps, one machine each, stored and in the trees.
RkJob* runningJob(EndDaemon& d, int number, int n, const char* scheduler = RkDaemon::OwnSchedulerId) {
    RkJob* j = makeJob(number, n);
    j->queueKey(number);
    j->schedulerId(string(scheduler));
    Credential* c = new Credential();
    c->userName(string("alice"));
    j->credential(*c);
    j->submitHost(string("sub.example"));
    for (int i = 0; i < n; ++i) {
        RkStep* s = stepOf(j, i);
        // The machines are completed from the start while the step still runs, so a test can end
        // the step directly. Names combine job and step, such as end-41-0 and end-41-1, and no two
        // steps share a machine.
        addMachine(s, ("end-" + std::to_string(number) + "-" + std::to_string(i)).c_str(), Status::STATE_COMPLETED);
        s->state(Step::STATE_RUNNING);
        s->setAcctingBits(1);
        s->started(1);
    }
    // The job is stored in the spool as well as inserted below, so tests can check both the disk
    // and the daemon's trees when it ends.
    EXPECT_EQ(0, d.spool().jobQueue()->store(*j));
    EXPECT_EQ(0, d.insertJob(j, 0));
    for (int i = 0; i < n; ++i) {
        // The ScheddStep can be found only once the job is inserted, hence a second loop. findStep
        // hands it out with a reference, which is given back at once.
        ScheddStep* ss = d.findStep(stepOf(j, i)->id(), "test");
        ss->createMachineList();
        ss->rel_stepRef("test");
    }
    // The caller still holds the "test" reference and drops it last, so j stays readable after the
    // daemon has removed the job.
    return j;
}

// Looks the step up afresh, so the test needs no ScheddStep of its own. The lock is released
// before the reference that keeps the step alive. The ASSERT leaves only this helper on failure;
// the calling test runs on.
void complete(EndDaemon& d, RkJob* j, int i) {
    ScheddStep* ss = d.findStep(stepOf(j, i)->id(), "test");
    ASSERT_NE(nullptr, ss);
    ss->Lock("test");
    d.completeStep(ss, Step::STATE_COMPLETED);
    ss->UnLock("test");
    ss->rel_stepRef("test");
}

// Opens a queue of its own on the directory, so the count comes from what is on disk and not from
// the daemon's memory.
int spooledJobs(const SpoolDir& dir) {
    JobQueue q(dir.path.c_str(), O_RDWR, 0660, noError);
    int n = 0;
    q.scan([&](Job* j) {
        ++n;
        // The scan hands the job over unreferenced.
        j->get_ref(nullptr);
        j->rel_ref(nullptr);
        return 0;
    });
    return n;
}

// A job that is found comes with a reference. It is given back here, so repeated polling does not
// keep the job alive.
bool hasJob(RkDaemon& d, RkJob* j) {
    ScheddJob* sj = d.findJob(j->id());
    if (sj == nullptr) return false;
    sj->rel_jobRef("test");
    return true;
}

// A missing file gives -1, so a check for more than 0 fails both when the file is absent and when
// it is empty.
off_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class JobEnd : public testing::Test {
protected:
    void SetUp() override {
        d.reset(new EndDaemon(dir.path));
        ASSERT_EQ(0, d->createQueues());
        d->setNegotiatorQueue(new MachineStreamQueue("cm", cm.port, AfInet, MachineQueue::QV_TOL),
                              Machine::get_machine("127.0.0.1"));
    }
    // Destroys the daemon explicitly while the peer and the spool directory it uses still exist.
    void TearDown() override { d.reset(); }
    SpoolDir dir;
    FakeCM cm;
    std::unique_ptr<EndDaemon> d;
};

}  // namespace

TEST_F(JobEnd, ATwoStepJobLeavesAfterItsLastStepWithTwoHistoryRecords) {
    const std::string history = dir.file("history");
    d->processFlags(RkDaemon::KeepJobHistory);
    d->jobHistoryFile(string(history.c_str()));
    RkJob* j = runningJob(*d, 41, 2);
    // Named after job 41 padded to six digits, so it counts as this job's file and must go with
    // it.
    dir.touch("job000041.ickpt.0");
    complete(*d, j, 0);
    ASSERT_TRUE(cm.peer.next(JobCompletedCmd));
    // The size after the first step is the baseline: the second step has to make the file grow,
    // which shows one record per step and not one per job.
    const off_t one = fileSize(history);
    EXPECT_GT(one, 0);
    EXPECT_EQ(1, d->jobCount());
    complete(*d, j, 1);
    ASSERT_TRUE(cm.peer.next(JobCompletedCmd));
    // The central manager hears of the last step before the job is necessarily gone, so the
    // removal is polled for and the spool is checked after it.
    ASSERT_TRUE(eventually([&] { return d->jobCount() == 0; }));
    EXPECT_EQ(0, d->stepCount());
    EXPECT_GT(fileSize(history), one);
    EXPECT_EQ(0, spooledJobs(dir));
    EXPECT_FALSE(dir.has("job000041.ickpt.0"));
    // The 17 of each step went to its startd with the dispatch time.
    EXPECT_EQ(2u, d->hierarchical.size());
    j->rel_ref("test");
}

TEST_F(JobEnd, TheFirstStepsReservationDecides) {
    struct Row {
        int kind;  // 0 none in the tree, 1 one-time, 2 recurring forever, 3 recurring expiring
        const char* trace;
        bool removed;
    } rows[] = {
        {0, "which step %s is bound to is not found. Terminate the job.\n", true},
        {1, "is a one-time reservation. remove job step %s.\n", true},
        {2, "is a recurring reservation with remaining occurrences. Do not remove job step %s.\n", false},
        {3, "is a recurring reservation, but it is about to expire. remove job step %s.\n", true},
    };
    // Jobs 51 to 54 run in one daemon, so each row needs its own number to keep ids and machine
    // names apart.
    int number = 50;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        LogCapture log(0x100008000ULL | 1);
        const std::string rid = "host.9.r." + std::to_string(row.kind);
        // In row 0 the steps are still bound to an id, but nothing is put in the tree under it,
        // which gives the "not found" case.
        if (row.kind > 0) {
            TestReservation* r = new TestReservation(rid.c_str());
            r->get_ref("test");
            r->reservationType(row.kind == 1 ? Reservation::ONE_TIME : Reservation::RECURRING);
            r->next = 5000;
            // The next start is 5000 in each row. An expiration of 4000 falls before it, so row 3
            // has no occurrence left and the job goes; -1 in row 2 sets no end, so the job stays.
            r->setReservationExpiration(row.kind == 3 ? 4000 : -1);
            // Held just for the insertion and released at the end of this block, before the
            // completions that have to look the reservation up.
            std::unique_lock<std::shared_mutex> g(d->spool().reservationTreeLock());
            d->spool().reservationTree()[rid] = r;
        }
        RkJob* j = runningJob(*d, ++number, 2);
        for (int i = 0; i < 2; ++i) stepOf(j, i)->reservationId(string(rid.c_str()));
        // Taken before the steps end, so a queue time at or after it shows that the job was queued
        // anew.
        const time_t before = time(nullptr);
        complete(*d, j, 0);
        complete(*d, j, 1);
        char expected[256];
        // The expected line names step 0, although step 1 is the last to complete: the first
        // step's reservation is the one consulted.
        snprintf(expected, sizeof expected, row.trace, stepOf(j, 0)->id().c_str());
        ASSERT_TRUE(eventually([&] { return log.text().find(expected) != std::string::npos; }));
        if (row.removed) {
            ASSERT_TRUE(eventually([&] { return !hasJob(*d, j); }));
        } else {
            auto got = cm.peer.next(RecurringJobArrivedCmd);
            ASSERT_TRUE(got);
            ScheddJob* sj = d->findJob(j->id());
            ASSERT_NE(nullptr, sj);
            // Both steps count as active again; without this the job could not wait for two
            // completions in its next occurrence.
            EXPECT_EQ(2, sj->activeCount());
            EXPECT_GE(j->queued(), before);
            for (int i = 0; i < 2; ++i) EXPECT_EQ(Step::STATE_IDLE, treeState(*d, stepOf(j, i)->id().c_str()));
            // The binding id names the steps' new occurrence.
            ASSERT_TRUE(eventually([&] {
                ScheddStep* ss = d->findStep(stepOf(j, 1)->id(), "test");
                ss->Lock("test");
                // The manager answered 7, so the last part of the id changes from host.9.r.2 to
                // host.9.r.7. The step is read under its lock because the daemon may be renaming
                // it at that moment.
                const bool renamed = ss->step()->reservationId() == "host.9.r.7";
                ss->UnLock("test");
                ss->rel_stepRef("test");
                return renamed;
            }));
            // And it can end again, in the occurrence it is bound to now.
            {
                TestReservation* again = new TestReservation("host.9.r.7");
                again->get_ref("test");
                again->reservationType(Reservation::RECURRING);
                again->next = 5000;
                std::unique_lock<std::shared_mutex> g(d->spool().reservationTreeLock());
                d->spool().reservationTree()["host.9.r.7"] = again;
            }
            for (int i = 0; i < 2; ++i) {
                ScheddStep* ss = d->findStep(stepOf(j, i)->id(), "test");
                ss->Lock("test");
                // Moves the idle step back to running without a dispatch and sets a start time
                // again, which restores what runningJob had set up for the first round.
                d->requeueStep(ss, Step::STATE_RUNNING);
                ss->step()->started(1);
                ss->UnLock("test");
                ss->rel_stepRef("test");
            }
            complete(*d, j, 0);
            complete(*d, j, 1);
            // A second arrival message shows that the job was kept once more, this time through
            // the reservation it was renamed to.
            ASSERT_TRUE(cm.peer.next(RecurringJobArrivedCmd));
            sj->rel_jobRef("test");
        }
        j->rel_ref("test");
    }
}

TEST_F(JobEnd, AnOutsideSchedulersJobKeepsItsFilesAndStays) {
    RkJob* j = runningJob(*d, 61, 1, "outside");
    dir.touch("job000061.ickpt.0");
    // The capture starts before the completion that writes the line.
    LogCapture log(0x100000);
    complete(*d, j, 0);
    // That nothing is removed cannot be waited for, so the log line serves as the sign that the
    // end of the job was reached.
    ASSERT_TRUE(eventually([&] {
        return log.text().find("TERMINATE_JOB: Job " + std::string(j->id().c_str()) + " is terminating.\n") !=
               std::string::npos;
    }));
    EXPECT_EQ(1, d->jobCount());
    EXPECT_EQ(1, d->stepCount());
    EXPECT_EQ(1, spooledJobs(dir));
    EXPECT_TRUE(dir.has("job000061.ickpt.0"));
    j->rel_ref("test");
}

TEST_F(JobEnd, OutputFileCopiesThatFailAreMailedAndTheJobStillEnds) {
    RkJob* j = runningJob(*d, 71, 1);
    j->clusterOutputFileList().push_back("/out/a /in/a");
    complete(*d, j, 0);
    // The job must leave the tree in spite of the failed copy; a failure is reported, not retried
    // for ever.
    ASSERT_TRUE(eventually([&] { return d->jobCount() == 0; }));
    ASSERT_EQ(1u, d->mailCount());
    // The recipient is the user name followed by a space, and the comparison includes that space.
    EXPECT_EQ("alice ", d->mails[0].to);
    EXPECT_EQ(std::string(j->id().c_str()), d->mails[0].subject);
    EXPECT_NE(std::string::npos, d->mails[0].body.find("could not be copied"));
    j->rel_ref("test");
}

TEST_F(JobEnd, AJobFromAnotherClusterWithNoScheddThereIsMailedAndTerminated) {
    RkJob* j = runningJob(*d, 81, 1);
    j->clusterOutputFileList().push_back("/out/a /in/a");
    ClusterInfo* info = new ClusterInfo();
    // The job claims to come from cluster west, for which this test sets up no machine, so the
    // files have nowhere to go and a mail takes the place of the transfer.
    info->submittingCluster = "west";
    j->clusterInfo(info);
    complete(*d, j, 0);
    ASSERT_TRUE(eventually([&] { return d->jobCount() == 0; }));
    ASSERT_EQ(1u, d->mailCount());
    EXPECT_EQ(std::string(j->id().c_str()), d->mails[0].subject);
    // The whole body is compared, so wording, line breaks and the double space after "from
    // cluster" all have to match.
    EXPECT_EQ("Quarvel cannot copy output files from cluster  to cluster west for job " + std::string(j->id().c_str()) +
                  " because a machine could not be found to send the CopyOutput transaction to in cluster west.\n"
                  "Output files for job " + std::string(j->id().c_str()) + " have not been removed from cluster .\n",
              d->mails[0].body);
    j->rel_ref("test");
}
