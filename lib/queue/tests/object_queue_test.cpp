// The spool's object queues on real SQLite databases in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FairShare/FairShareData.h"
#include "FairShare/FairShareHashtable.h"
#include "job/Job.h"
#include "job/Reservation.h"
#include "job/Step.h"
#include "queue/FairShareQueue.h"
#include "queue/JobQueue.h"
#include "queue/OldSpoolFile.h"
#include "queue/ReservationQueue.h"

namespace {

// Shared by the tests below: the function names that queues pass to their error callback, in
// order. SetUp empties it, so a test sees only its own.
std::vector<std::string> errors;
void recordError(const char* function) { errors.push_back(function); }

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/qv_queue_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::error_code ec; std::filesystem::remove_all(path, ec); }
};

// Returns the job with the reference "test" held, which the caller drops with rel_ref. Step ids
// are the job's id and an index: "h.1" with two steps has "h.1.0" and "h.1.1".
Job* makeJob(const std::string& id, int steps, int key) {
    Job* j = new Job();
    j->get_ref("test");
    j->id(string(id.c_str()));
    j->queueKey(key);
    for (int i = 0; i < steps; ++i) {
        Step* s = new Step();
        s->id(string((id + "." + std::to_string(i)).c_str()));
        j->addStep(s);
    }
    return j;
}

// Scans the queue into a map id -> (queue key, step count).
std::map<std::string, std::pair<int, int>> contents(JobQueue& q, int* rc = nullptr) {
    std::map<std::string, std::pair<int, int>> got;
    const int n = q.scan([&](Job* j) {
        // A scanned job arrives with no reference held and belongs to the callback, so taking one
        // and releasing it disposes of the job once its values are copied.
        j->get_ref("test");
        got[j->id().c_str()] = {j->queueKey(), j->stepCount()};
        j->rel_ref("test");
        return 0;
    });
    if (rc != nullptr) *rc = n;
    return got;
}

// Gives each test an empty directory. Queues declared in a test body are destroyed before this
// member, so their databases are closed by the time the directory is removed.
class ObjectQueueTest : public ::testing::Test {
protected:
    void SetUp() override { errors.clear(); }
    TempDir dir;
};

}  // namespace

TEST_F(ObjectQueueTest, JobsSurviveReopenAndTerminateRemovesThem) {
    {
        JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        ASSERT_TRUE(q.isOpen()) << q.openError();
        Job* a = makeJob("h.1", 2, 1);
        Job* b = makeJob("h.2", 1, 2);
        EXPECT_EQ(q.store(*a), 0);
        EXPECT_EQ(q.store(*b), 0);
        // The key changes from 1 to 7 after the store, so the 7 expected after reopening can only
        // come from update.
        a->queueKey(7);
        EXPECT_EQ(q.update(*a), 0);
        EXPECT_EQ(q.terminate(*b), 0);
        a->rel_ref("test");
        b->rel_ref("test");
    }
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    int n = 0;
    auto got = contents(q, &n);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(got.count("h.1"), 1u);
    EXPECT_EQ(got["h.1"], std::make_pair(7, 2));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ObjectQueueTest, StepUpdateRewritesItsJobInItsCurrentState) {
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    Job* a = makeJob("h.3", 2, 3);
    ASSERT_EQ(q.store(*a), 0);
    JobStep::cursor_t c = nullptr;
    Step* s0 = a->getFirstJobStep(c);
    // Only the step is changed and passed to update, yet the state is read back through the job's
    // row: updating a step rewrites the whole job.
    s0->state(Step::STATE_COMPLETED);
    ASSERT_EQ(q.update(*s0), 0);
    // Starts as a state other than the expected one, so a scan that delivers no job fails the
    // check below.
    Step::state_code stored = Step::STATE_IDLE;
    q.scan([&](Job* j) {
        j->get_ref("test");
        JobStep::cursor_t cc = nullptr;
        stored = j->getFirstJobStep(cc)->state();
        j->rel_ref("test");
        return 0;
    });
    EXPECT_EQ(stored, Step::STATE_COMPLETED);
    // A step that was never added to a job has no row to rewrite, and update must answer with a
    // negative value.
    Step orphan;
    EXPECT_LT(q.update(orphan), 0);
    a->rel_ref("test");
}

TEST_F(ObjectQueueTest, NextIdentifierPersistsAndCanBeSet) {
    {
        JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        EXPECT_EQ(q.getNextID(), 1);
        EXPECT_EQ(q.getNextID(), 2);
        // setNextID names the next number to hand out, not the last one used: after 41 is set,
        // getNextID returns 41 and 42 comes next.
        EXPECT_EQ(q.setNextID(41), 0);
        EXPECT_EQ(q.getNextID(), 41);
    }
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    // A queue that was closed normally leaves the exact next number, 42, and skips none. The next
    // test covers a queue that is still open.
    EXPECT_EQ(q.peekNextID(), 42);
    // Each queue keeps its own counter.
    ReservationQueue r(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    EXPECT_EQ(r.getNextID(), 1);
}

TEST_F(ObjectQueueTest, JobNumbersComeInRangesThatACrashSkipsButNeverRepeats) {
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    EXPECT_EQ(q.getNextID(), 1);
    EXPECT_EQ(q.getNextID(), 2);
    {
        // What a schedd started after a crash would find on disk.
        JobQueue after(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        EXPECT_EQ(after.peekNextID(), 1 + JobQueue::IdRange);
    }
    // 1 and 2 are taken above; this uses up the rest of the first range, so the call after the
    // loop has to reserve another.
    for (int i = 3; i <= JobQueue::IdRange; ++i) ASSERT_EQ(q.getNextID(), i);
    // The next range is recorded when the first one runs out.
    EXPECT_EQ(q.getNextID(), 1 + JobQueue::IdRange);
    JobQueue after(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    // Two ranges are now reserved, although only one number of the second has been used.
    EXPECT_EQ(after.peekNextID(), 1 + 2 * JobQueue::IdRange);
    EXPECT_TRUE(errors.empty());
}

TEST_F(ObjectQueueTest, DeferredRewritesReachTheDiskInTheirPlace) {
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    Job* a = makeJob("h.5", 1, 5);
    Job* b = makeJob("h.6", 1, 6);
    ASSERT_EQ(q.store(*a), 0);
    a->queueKey(50);
    // A rewrite nobody waits for still goes out, without a commit after it.
    ASSERT_EQ(q.updateDeferred(*a), 0);
    JobQueue reader(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    // Waits up to 10 seconds (2000 turns of 5 ms) for the key to change from 5 to 50. The separate
    // reader sees only what q has committed.
    for (int i = 0; i < 2000 && contents(reader)["h.5"].first != 50; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(contents(reader)["h.5"].first, 50);
    // Taken along by the next commit, before what came after it.
    ASSERT_EQ(q.updateDeferred(*b), 0);
    // b has no row yet, only a pending rewrite. Were that written after the delete, the row of
    // "h.6" would appear and stay.
    ASSERT_EQ(q.terminate(*b), 0);
    a->queueKey(51);
    // The same order for a job that does have a row: the rewrite with key 51 must not bring "h.5"
    // back after its deletion.
    ASSERT_EQ(q.updateDeferred(*a), 0);
    ASSERT_EQ(q.terminate(*a), 0);
    auto got = contents(reader);
    EXPECT_EQ(got.count("h.6"), 0u);
    EXPECT_EQ(got.count("h.5"), 0u);
    a->rel_ref("test");
    b->rel_ref("test");
    EXPECT_TRUE(errors.empty());
}

TEST_F(ObjectQueueTest, ADeferredRewriteStillPendingIsWrittenAtClose) {
    Job* a = makeJob("h.7", 2, 7);
    {
        JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        // The job was never stored, so the row found after reopening can come only from this
        // pending rewrite.
        ASSERT_EQ(q.updateDeferred(*a), 0);
    }
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    EXPECT_EQ(contents(q)["h.7"], std::make_pair(7, 2));
    a->rel_ref("test");
}

TEST_F(ObjectQueueTest, FilesGetTheModeAndNamesAvoidTheJobPrefix) {
    // With a usual umask such as 022, a file asked for with 0660 would get 0640. Clearing it lets
    // the test compare the exact mode; the old value is put back at the end.
    const mode_t old = umask(0);
    {
        JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        ReservationQueue r(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        FairShareQueue f(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        Job* a = makeJob("h.4", 1, 4);
        ASSERT_EQ(q.store(*a), 0);
        a->rel_ref("test");
        for (const char* name : {JobQueue::FileName, ReservationQueue::FileName, FairShareQueue::FileName}) {
            SCOPED_TRACE(name);
            // rfind with position 0 matches only at the start of the name, so the result is 0
            // exactly when the name begins with "job". The clean-up of "job*" files would take
            // such a file.
            EXPECT_NE(std::string(name).rfind("job", 0), 0u);
            struct stat st;
            ASSERT_EQ(stat((dir.path + "/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0660u);
        }
    }
    umask(old);
}

TEST_F(ObjectQueueTest, OpenFailuresAndUnreadableDatabases) {
    // No directory: the queue does not open at all.
    JobQueue missing((dir.path + "/nothere").c_str(), O_RDWR | O_CREAT, 0660, recordError);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(missing.openError().empty());
    Job* a = makeJob("h.5", 1, 5);
    // Storing in a queue that did not open fails with a negative value and also reports once
    // through the callback, under the name of the called method.
    EXPECT_LT(missing.store(*a), 0);
    EXPECT_EQ(errors, std::vector<std::string>{"JobQueue::store"});
    // A file that is no database opens, but cannot be scanned.
    {
        std::ofstream junk(dir.path + "/" + JobQueue::FileName);
        // 8192 bytes of 'x' lack the header of an SQLite database. SQLite reads a file only when
        // it is first needed, so opening succeeds and the damage shows on reading.
        junk << std::string(8192, 'x');
    }
    errors.clear();
    JobQueue corrupt(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    EXPECT_TRUE(corrupt.isOpen());
    EXPECT_FALSE(corrupt.isReadable());
    int n = 0;
    contents(corrupt, &n);
    // -1 tells an unreadable queue from an empty one, whose scan returns 0.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errors, std::vector<std::string>{"JobQueue::scan"});
    a->rel_ref("test");
}

TEST_F(ObjectQueueTest, ReservationsRoundTrip) {
    ReservationQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    Reservation* r = new Reservation(string("h.r.1"));
    r->get_ref("test");
    ASSERT_EQ(q.store(*r), 0);
    std::vector<std::string> ids;
    EXPECT_EQ(q.scan([&](Reservation* got) {
        got->get_ref("test");
        ids.push_back(got->id().c_str());
        got->rel_ref("test");
        return 0;
    }), 1);
    EXPECT_EQ(ids, std::vector<std::string>{"h.r.1"});
    EXPECT_EQ(q.terminate(*r), 0);
    EXPECT_EQ(q.scan([](Reservation* got) {
        // The callback owns what it is given even if it needs nothing from it, so it has to
        // dispose of the object.
        Element::discard(got);
        return 0;
    }), 0);
    r->rel_ref("test");
}

TEST_F(ObjectQueueTest, FairShareQueueIsTheTablesStore) {
    FairShareQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    FairShareHashtable t("spool");
    // From here the table writes its entries through q; update_all below puts both into the spool.
    t.setFairShareQueue(&q);
    t.insert(FairShareData("alice", FairShareData::FAIRSHARE_USER, 10.5, 2, 1000));
    t.insert(FairShareData("staff", FairShareData::FAIRSHARE_GROUP, 3, 1, 2000));
    EXPECT_EQ(t.update_all(), 0);
    // A second, empty table reads the entries back, so the values checked come from the queue and
    // not from the memory of the first table.
    FairShareHashtable back("back");
    back.setFairShareQueue(&q);
    ASSERT_TRUE(back.readFairShareQueue());
    ASSERT_EQ(back.size(), 2);
    FairShareData* a = back.find("alice");
    ASSERT_NE(a, nullptr);
    EXPECT_DOUBLE_EQ(a->cpu(), 10.5);
    EXPECT_EQ(a->timeStamp(), 1000);
    EXPECT_EQ(back.find("staff")->type(), FairShareData::FAIRSHARE_GROUP);
    // clear empties the stored entries, as the scan after it shows; the table named back is not
    // looked at again.
    EXPECT_EQ(q.clear(), 0);
    int n = 0;
    q.scan([&](const FairShareData&) { ++n; });
    EXPECT_EQ(n, 0);
}

TEST_F(ObjectQueueTest, OldSpoolIsReadWithEitherHalfOfThePair) {
    struct Case {
        const char* name;
        bool dropDir;
        bool dropPag;
        int jobs;
    } cases[] = {{"both", false, false, 2}, {"pag only", true, false, 2}, {"dir only", false, true, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir d;
        OldSpoolFile old(d.path + "/" + JobQueue::OldSpoolName);
        for (int i = 1; i <= 2; ++i) {
            Job* j = makeJob("old." + std::to_string(i), 1, i);
            std::string bytes;
            // Old records hold the same encoding as the queue's own rows, so encodeObject can
            // produce them here.
            ASSERT_TRUE(ObjectQueue::encodeObject(j, bytes));
            ASSERT_EQ(old.store(j->id().c_str(), bytes), 0);
            j->rel_ref("test");
        }
        // The counter is a record beside the jobs, but it is not counted as one: the intact pair
        // holds three records and the scan returns 2.
        ASSERT_EQ(old.store(JobQueue::NextName, "17"), 0);
        if (k.dropDir) unlink(old.dirPath().c_str());
        if (k.dropPag) unlink(old.pagPath().c_str());
        EXPECT_TRUE(old.exists());
        JobQueue q(d.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        int next = 0;
        std::vector<std::string> ids;
        const int n = q.scan_old_spool([&](Job* j) {
            j->get_ref("test");
            ids.push_back(j->id().c_str());
            j->rel_ref("test");
            return 0;
        }, next);
        EXPECT_EQ(n, k.jobs);
        EXPECT_EQ(static_cast<int>(ids.size()), k.jobs);
        // The next identifier lives in the .pag file too, so it is lost with it and comes back as
        // -1.
        EXPECT_EQ(next, k.jobs > 0 ? 17 : -1);
        old.unlinkFiles();
        EXPECT_FALSE(old.exists());
    }
}

TEST_F(ObjectQueueTest, OldSpoolRecordThatIsNoJobMakesTheScanIncomplete) {
    OldSpoolFile old(dir.path + "/" + JobQueue::OldSpoolName);
    Job* j = makeJob("old.1", 1, 1);
    std::string bytes;
    ASSERT_TRUE(ObjectQueue::encodeObject(j, bytes));
    ASSERT_EQ(old.store("old.1", bytes), 0);
    // The bytes cannot be decoded as a job. The scan must still hand over "old.1" and then return
    // a negative value, so that a caller does not take the old spool as fully read.
    ASSERT_EQ(old.store("old.2", "garbage"), 0);
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    int next = 0, seen = 0;
    EXPECT_LT(q.scan_old_spool([&](Job* got) {
        Element::discard(got);
        ++seen;
        return 0;
    }, next), 0);
    EXPECT_EQ(seen, 1);
    // Keeps the unread record on disk under a new name, while exists no longer finds an old spool.
    old.renameAside();
    EXPECT_FALSE(old.exists());
    struct stat st;
    EXPECT_EQ(stat((dir.path + "/unmigrated.job_queue.pag").c_str(), &st), 0);
    j->rel_ref("test");
}

TEST_F(ObjectQueueTest, ConcurrentWritersEachGetTheirRowStored) {
    constexpr int Writers = 8, PerWriter = 40;
    {
        JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        std::vector<std::thread> threads;
        // The threads only count failures here; the count is checked in the test's own thread
        // after all have been joined.
        std::atomic<int> failed{0};
        for (int w = 0; w < Writers; ++w)
            threads.emplace_back([&, w] {
                for (int i = 0; i < PerWriter; ++i) {
                    Job* j = makeJob("c." + std::to_string(w) + "." + std::to_string(i), 1, i);
                    if (q.store(*j) != 0) ++failed;
                    // Every other one goes again at once: a delete batched with puts.
                    if (i % 2 == 1 && q.terminate(*j) != 0) ++failed;
                    j->rel_ref("test");
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failed, 0);
    }
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    int n = 0;
    auto got = contents(q, &n);
    // Each writer stores 40 jobs and deletes those with an odd index, so 8 * 40 / 2 = 160 rows
    // remain. "c.3.4" is one that stays and "c.3.5" one that goes.
    EXPECT_EQ(n, Writers * PerWriter / 2);
    EXPECT_EQ(got.count("c.3.4"), 1u);
    EXPECT_EQ(got.count("c.3.5"), 0u);
}

TEST_F(ObjectQueueTest, ExecutablesGoWithTheirJobAndSurviveReopen) {
    constexpr int Writers = 8, PerWriter = 20;
    {
        JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int w = 0; w < Writers; ++w)
            threads.emplace_back([&, w] {
                for (int i = 0; i < PerWriter; ++i) {
                    // Unique across writers as long as PerWriter is at most 100: key 305 is writer
                    // 3 at index 5, and 712 is writer 7 at index 12.
                    const int key = w * 100 + i;
                    Job* j = makeJob("x." + std::to_string(key), 1, key);
                    // Bytes of every value, so that nothing is taken as text.
                    std::string bin(300, '\0');
                    // 300 bytes run through all 256 values. The start depends on the key, so
                    // executables swapped between jobs would show.
                    for (size_t b = 0; b < bin.size(); ++b) bin[b] = static_cast<char>((b + key) & 0xff);
                    if (q.storeWithExecutables(*j, {bin, "second " + std::to_string(key)}) != 0) ++failed;
                    j->rel_ref("test");
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failed, 0);
        // The removal of one job's executables goes with the next commit.
        q.removeExecutable(305, 0);
        q.removeExecutable(305, 1);
        // A new object with the same id is enough, because the row is found by the job's id.
        Job* gone = makeJob("x.305", 1, 305);
        EXPECT_EQ(q.terminate(*gone), 0);
        gone->rel_ref("test");
        EXPECT_EQ(q.hasExecutable(305, 0), 0);
    }
    JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, recordError);
    int n = 0;
    contents(q, &n);
    EXPECT_EQ(n, Writers * PerWriter - 1) << "the scan of jobs sees no executables";
    int files = 0;
    // 8 * 20 jobs less the deleted one leave 159, with two executables each: 318 names.
    EXPECT_EQ(q.scanFileNames([&](const std::string&) { ++files; }, "test"), 2 * (Writers * PerWriter - 1));
    EXPECT_EQ(files, 2 * (Writers * PerWriter - 1));
    std::string got;
    ASSERT_EQ(q.executable(712, 0, got), 1);
    ASSERT_EQ(got.size(), 300u);
    // Byte 0 of the first executable is the key's low byte: 712 & 0xff is 200. The cast keeps a
    // signed char from comparing as negative.
    EXPECT_EQ(static_cast<unsigned char>(got[0]), 712 & 0xff);
    EXPECT_EQ(q.executable(712, 1, got), 1);
    EXPECT_EQ(got, "second 712");
    EXPECT_EQ(q.executable(305, 0, got), 0);
    // No job had this key; a missing executable gives 0, just as a removed one does.
    EXPECT_EQ(q.executable(9999, 0, got), 0);
    EXPECT_EQ(JobQueue::executableName(42, 1), "job000042.ickpt.1");
    EXPECT_TRUE(errors.empty());
}

TEST_F(ObjectQueueTest, AQueueWrittenBeforeExecutablesWereKeptOpensAndTakesThem) {
    // The schema of queues written by earlier versions: no files table.
    const std::string path = dir.path + "/" + JobQueue::FileName;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "PRAGMA journal_mode=WAL;"
                               "CREATE TABLE objects(key TEXT PRIMARY KEY, data BLOB NOT NULL);"
                               "CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                               "INSERT INTO counters VALUES('QvObject.Job.next', 17);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    {
        // Opened without O_CREAT, so the queue has to work with the existing file and add what it
        // lacks for executables.
        JobQueue q(dir.path.c_str(), O_RDWR, 0660, recordError);
        ASSERT_TRUE(q.isOpen()) << q.openError();
        Job* j = makeJob("h.17", 1, 17);
        EXPECT_EQ(q.storeWithExecutables(*j, {"exe"}), 0);
        j->rel_ref("test");
        // The counter written by hand above is taken over, so numbering goes on at 17 and does not
        // restart at 1.
        EXPECT_EQ(q.getNextID(), 17);
    }
    JobQueue q(dir.path.c_str(), O_RDWR, 0660, recordError);
    EXPECT_EQ(contents(q).count("h.17"), 1u);
    std::string got;
    EXPECT_EQ(q.executable(17, 0, got), 1);
    EXPECT_EQ(got, "exe");
    EXPECT_TRUE(errors.empty());
}
