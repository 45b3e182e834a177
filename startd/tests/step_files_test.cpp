// A step's status and usage files: what a step saves, how a fresh object is
// rebuilt from the files alone, and where the files go at the step's end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "job/Credential.h"
#include "job/DispatchUsage.h"
#include "job/QvSwitchTable.h"
#include "job/StatusFile.h"
#include "job/UsageFile.h"
#include "startd/PendingTxTimer.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;

namespace {

// The id reads as host, job number and step number: a rebuilt step must give back host
// sched.example.org, job 12 and step 0. It is also the suffix of both file names.
const char* kId = "sched.example.org.12.0";

// Each test gets a temporary directory of its own. The usual path is newStep or savedStep to write
// the files, detachFiles to let go of them, then rebuilt to read them into a second step that
// shares nothing with the first but the directory.
class StepFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qvsf_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        fs::create_directories(dir + "/terminated");
        // The lambda below captures nothing and can name this variable only because it is static.
        // It reads the value when called, so assigning it anew in each test points the hook at
        // that test's directory.
        static std::string term;
        term = dir + "/terminated";
        StartdStep::terminatedDir = [] { return string(term.c_str()); };
    }
    void TearDown() override {
        // Gives back the one reference that newStep or rebuilt took on each job; the tag matches
        // the one given to get_ref.
        for (Job* j : jobs) j->rel_ref("test");
        fs::remove_all(dir);
    }
    // Has to agree with the name StatusFile forms from directory and id, here
    // job_status.sched.example.org.12.0. The tests remove, damage and look for the file by this
    // path.
    std::string statusPath() const { return dir + "/job_status." + kId; }
    std::string usagePath() const { return dir + "/job_usage." + kId; }

    // A step of its own job with this machine's status, its files attached.
    StartdStep* newStep() {
        auto* j = new Job;
        j->get_ref("test");
        jobs.push_back(j);
        auto* s = new StartdStep(0);
        s->id(string(kId));
        j->addStep(s);
        j->scheddHost(string("sched.example.org"));
        // The step's own status is this machine's entry in machineStatus, so the entry is inserted
        // first and only then looked up and set as the status.
        QvMachine* m = QvMachine::get_machine(HostResolver::localName().data());
        UiLink<QvMachine>* c = nullptr;
        s->machineStatus().insert_last(*m, c);
        s->status(s->machineStatus(*m));
        auto* f = new StatusFile(string(kId), string(dir.c_str()));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a pointer.
        EXPECT_EQ(StatusFile::STATUS_FILE_OK, f->create());
        s->statusFile(f);
        auto* d = new DispatchUsage;
        s->dispatchUsage(d);
        // UsageFile takes the directory first and the id second, StatusFile the other way round.
        // Both arguments are strings, so the compiler would accept a swap.
        d->usageFile(new UsageFile(string(dir.c_str()), string(kId)));
        return s;
    }
    // A full step record set: the step's save, then what the start and the
    // starter add.
    StartdStep* savedStep(int children) {
        StartdStep* s = newStep();
        s->className(string("short"));
        s->parentNode(string("parent.node"));
        s->children(children);
        s->level(2);
        s->uid(0);
        // The hard limit comes first, the soft one second: the rebuilt step must answer 7200 as
        // hard and 3600 as soft.
        s->cpuStepLimits(7200, 3600);
        s->taskcount(3);
        s->jobKey(4242);
        s->dispatched(1700000000);
        s->hstate(Status::STATE_RUNNING);
        s->startdEnforceWallClock(1);
        s->isAdapterPreemptable(1);
        s->setAcctingBits(5);
        for (int i = 0; i < children; ++i) s->allChildren().insert(string("child") + i);
        // This call puts the STATE record on file. saveToFile does not write that key, yet a
        // rebuild fails without it, so the status file must be attached by now.
        EXPECT_EQ(0, s->status()->state(Status::STATE_RUNNING));
        EXPECT_EQ(0, s->status()->setMessage(Status::MSG_INFO, string("running well")));
        EXPECT_EQ(StatusFile::STATUS_FILE_OK, s->saveToFile());
        StatusFile& f = *s->statusFile();
        // The starter's pid and the four checkpoint records are not among the keys saveToFile
        // writes, but the rebuild requires them all. Without these saves each rebuild from this
        // step would answer 0.
        EXPECT_EQ(0, f.save(StatusFile::STARTER_PID, 31337));
        for (auto k : {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME})
            EXPECT_EQ(0, f.save(k, 0));
        EXPECT_EQ(0, f.save(StatusFile::CKPT_END_TIME, 99));
        EXPECT_EQ(0, f.save(StatusFile::CKPT_RETURN_CODE, 7));
        return s;
    }
    // A fresh step rebuilt from the files, held by a job of the test.
    StartdStep* rebuilt(int& rc) {
        // The step is made with the same constructor argument as in newStep and gets nothing else
        // from it. The result of reconstruct goes out through rc, 1 for success and 0 for failure;
        // callers preset -1 so that neither answer can be a leftover.
        auto* s = new StartdStep(0);
        auto* holder = new Job;
        holder->get_ref("test");
        jobs.push_back(holder);
        holder->addStep(s);
        rc = s->reconstruct(statusPath().c_str(), dir.c_str());
        return s;
    }

    std::string dir;
    // Holds one reference per job until TearDown, for the jobs of saved and rebuilt steps alike.
    std::vector<Job*> jobs;
};

TEST_F(StepFiles, AFreshStepIsRebuiltFromItsFilesAlone) {
    for (int children : {0, 3, 70}) {
        SCOPED_TRACE(children);
        // Every round uses the same id and so the same path; removing the file keeps the records
        // of the previous round out of this one.
        fs::remove(statusPath());
        StartdStep* s = savedStep(children);
        // Drops the step's file objects but leaves the files on disk, so the rebuild has only the
        // disk to read from.
        s->detachFiles();
        int rc = -1;
        StartdStep* r = rebuilt(rc);
        ASSERT_EQ(1, rc);
        EXPECT_TRUE(r->orphanedStarter());
        EXPECT_EQ("short", std::string(r->className().data()));
        EXPECT_EQ("parent.node", std::string(r->parentNode().data()));
        EXPECT_EQ(children, r->children());
        EXPECT_EQ(2, r->level());
        EXPECT_EQ(0u, r->uid());
        // Only the uid is saved, not a name, so the name has to be found from the uid again. Uid 0
        // serves because its account is root on ordinary systems.
        EXPECT_EQ("root", std::string(r->uname().data()));
        EXPECT_EQ(7200, r->hardCpuStepLimit());
        EXPECT_EQ(3600, r->softCpuStepLimit());
        EXPECT_EQ(31337, r->pid());
        EXPECT_EQ(3, r->taskcount());
        EXPECT_EQ(4242, r->jobKey());
        EXPECT_EQ(1700000000, r->dispatched());
        EXPECT_EQ(Status::STATE_RUNNING, r->hstate());
        EXPECT_EQ(1, r->startdEnforceWallClock());
        EXPECT_EQ(1, r->isAdapterPreemptable());
        EXPECT_EQ(5, r->getAcctingBits());
        EXPECT_EQ(99, r->ckptEndTime());
        EXPECT_EQ(7, r->ckptReturnCode());
        ASSERT_NE(nullptr, r->status());
        EXPECT_EQ(Status::STATE_RUNNING, r->status()->state());
        EXPECT_EQ(Status::MSG_INFO, r->status()->msgLevel());
        // The child count is a record of its own and comes back whole, 70 in the last round, while
        // the list of names holds at most MaxChildrenSaved entries.
        const int kept = std::min(children, StartdStep::MaxChildrenSaved);
        ASSERT_EQ(kept, r->allChildren().size());
        for (int i = 0; i < kept; ++i) EXPECT_EQ(std::string("child") + std::to_string(i), r->allChildren()[i].data());
        // The job around the step.
        Job* j = r->job();
        ASSERT_NE(nullptr, j);
        // The number, host and job id checked here are all recovered from the files: the holder
        // job in rebuilt was given none of them.
        EXPECT_EQ(12, j->number());
        EXPECT_EQ("sched.example.org", std::string(j->scheddHost().data()));
        EXPECT_EQ("sched.example.org.12", std::string(j->id().data()));
        EXPECT_EQ(0, std::string(j->stepList().name().data()).rfind("StepList.", 0));
        EXPECT_EQ(std::string("StepList.") + std::to_string(j->stepList().number()), j->stepList().name().data());
        ASSERT_NE(nullptr, j->credential());
        EXPECT_EQ(0u, j->credential()->uid());
        EXPECT_EQ(kId, std::string(r->pendingTxTimer()->stepToBeMonitored().data()));
        EXPECT_EQ(0, r->number());
        r->detachFiles();
    }
}

TEST_F(StepFiles, ARebuiltStepGetsItsLocalNetworkTablesBackForTheAdaptersToConsume) {
    StartdStep* s = savedStep(0);
    s->oldestQVVersion(220);
    // The two tables differ only in tableId, so the comparison by index further down also shows
    // that their order survives.
    for (int table = 0; table < 2; ++table) {
        auto* t = new QvSwitchTableIP;
        t->jobKey = 4242;
        t->networkId = 9;
        t->contextId = 3;
        t->tableId = table;
        t->jobMode = QvNetworkUsage::IP;
        t->networkType = 1;
        t->jobStepId = s->id();
        for (int task = 0; task < 3; ++task) {
            QvSwitchTableEntry e;
            e.task_id = task;
            e.logical_id = 5;
            t->addEntry(e);
        }
        s->localNetworkTables().insertNetworkTable(t);
    }
    // Answers 1 for success, unlike saveToFile, whose STATUS_FILE_OK is 0.
    ASSERT_EQ(1, s->saveLocalNetworkTables());
    // savedStep saved before the version was set to 220, so a second save is needed to bring that
    // value to the file.
    EXPECT_EQ(StatusFile::STATUS_FILE_OK, s->saveToFile());
    s->detachFiles();

    int rc = -1;
    StartdStep* r = rebuilt(rc);
    ASSERT_EQ(1, rc);
    // The ethernet tables' adapter consumes them.
    auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("files-node"));
    // The test's own reference keeps the machine alive while it is the local one.
    m->get_ref("test");
    m->addAdapter(new QvAdapter("eth0"));
    StartdMachine::setLocal(m);
    // Opened only now, so that the text checked below comes from the restore and not from the
    // setup.
    LogCapture log(D_ALWAYS | D_DAEMON | D_FULLDEBUG);
    EXPECT_EQ(1, r->restoreLocalNetworkTables());
    // The local machine is cleared before the reference is dropped, so that no global pointer is
    // left to an object that may be gone.
    StartdMachine::setLocal(nullptr);
    m->rel_ref("test");
    EXPECT_EQ(2, r->switchTableCount());
    ASSERT_EQ(2, r->localNetworkTables().size());
    for (int i = 0; i < 2; ++i) {
        // The first step still has its tables in memory after detachFiles, so they serve as the
        // expected values.
        QvSwitchTable* a = s->localNetworkTables().getSwitchTable(i);
        QvSwitchTable* b = r->localNetworkTables().getSwitchTable(i);
        EXPECT_STREQ("QvSwitchTableIP", b->type_name());
        EXPECT_EQ(1, b->isSameTable(*a));
        EXPECT_EQ(a->entries(), b->entries());
        // Being restored and offered to an adapter does not by itself mark a table as loaded.
        EXPECT_FALSE(b->isLoaded());
    }
    const std::string text = log.take();
    EXPECT_NE(std::string::npos, text.find("The network tables size 2.\n")) << text;
    EXPECT_NE(std::string::npos,
              text.find("int StartdStep::restoreLocalNetworkTables(): Consume Switch Table on adapter eth0.\n"))
        << text;
}

TEST_F(StepFiles, AnUnknownUidRestoresWithoutAName) {
    StartdStep* s = savedStep(0);
    // The file already has uid 0 from savedStep. The rebuild must return the value of the later
    // save, and an id assumed to have no account must give an empty name, not a failure.
    s->uid(54321);
    ASSERT_EQ(0, s->saveToFile());
    s->detachFiles();
    int rc = -1;
    StartdStep* r = rebuilt(rc);
    ASSERT_EQ(1, rc);
    EXPECT_EQ(54321u, r->uid());
    EXPECT_EQ("", std::string(r->uname().data()));
    r->detachFiles();
}

// Every record but one: the required ones fail the rebuild, the optional
// ones leave the constructor's value.
TEST_F(StepFiles, MissingRecordsRequiredAndOptional) {
    struct Case {
        StatusFile::status_data key;
        bool required;
    };
    const Case cases[] = {
        {StatusFile::STATE, true},           {StatusFile::CLASS_NAME, true},
        {StatusFile::SCHEDD_HOST, true},     {StatusFile::PARENT_NODE_NAME, true},
        {StatusFile::USERID, true},          {StatusFile::STEP_HARD_CPU_LIMIT, true},
        {StatusFile::STEP_SOFT_CPU_LIMIT, true}, {StatusFile::STARTER_PID, true},
        {StatusFile::TASKCOUNT, true},       {StatusFile::JOB_KEY, true},
        {StatusFile::DISPATCH_TIME, true},   {StatusFile::CHECKPOINTING, true},
        {StatusFile::CKPT_START_TIME, true}, {StatusFile::CKPT_END_TIME, true},
        {StatusFile::CKPT_RETURN_CODE, true}, {StatusFile::CHILDREN_LIST, true},
        {StatusFile::IS_PRIMARY_NODE, false}, {StatusFile::STEP_CHILDREN, false},
        {StatusFile::STEP_HLEVEL, false},    {StatusFile::HIERARCHICAL_STATUS, false},
        {StatusFile::STARTD_ENFORCE_WALL_CLOCK, false}, {StatusFile::ADAPTER_PREEMPTABLE, false},
        {StatusFile::ACCTING_BITS, false},   {StatusFile::OLDEST_QV_VERSION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        fs::remove(statusPath());
        StatusFile f(string(kId), string(dir.c_str()));
        ASSERT_EQ(0, f.create());
        // Writes every record except the one under test. The value is a template parameter, so
        // int, int64_t and string each reach save with their own type, which is why the limits and
        // the dispatch time are spelled int64_t{1}.
        auto put = [&](StatusFile::status_data k, auto v) {
            if (k != c.key) {
                ASSERT_EQ(0, f.save(k, v));
            }
        };
        put(StatusFile::STATE, static_cast<int>(Status::STATE_RUNNING));
        put(StatusFile::CLASS_NAME, string("c"));
        put(StatusFile::SCHEDD_HOST, string("sched.example.org"));
        // Required means that the record is there, not that it has content: an empty parent name
        // still lets the rebuild succeed.
        put(StatusFile::PARENT_NODE_NAME, string(""));
        put(StatusFile::USERID, 0);
        put(StatusFile::STEP_HARD_CPU_LIMIT, int64_t{1});
        put(StatusFile::STEP_SOFT_CPU_LIMIT, int64_t{1});
        put(StatusFile::STARTER_PID, 5);
        put(StatusFile::TASKCOUNT, 1);
        put(StatusFile::JOB_KEY, 1);
        put(StatusFile::DISPATCH_TIME, int64_t{1});
        for (auto k : {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME,
                       StatusFile::CKPT_RETURN_CODE})
            put(k, 0);
        put(StatusFile::IS_PRIMARY_NODE, 1);
        put(StatusFile::STEP_CHILDREN, 4);
        put(StatusFile::STEP_HLEVEL, 3);
        put(StatusFile::HIERARCHICAL_STATUS, static_cast<int>(Status::STATE_COMPLETED));
        put(StatusFile::STARTD_ENFORCE_WALL_CLOCK, 1);
        put(StatusFile::ADAPTER_PREEMPTABLE, 1);
        put(StatusFile::ACCTING_BITS, 9);
        put(StatusFile::OLDEST_QV_VERSION, 300);
        // Two names against a STEP_CHILDREN of 4: the rebuild does not hold the list against the
        // count.
        put(StatusFile::CHILDREN_LIST, string("a b"));
        int rc = -1;
        StartdStep* r = rebuilt(rc);
        EXPECT_EQ(c.required ? 0 : 1, rc);
        if (!c.required) {
            // Supplies the constructor's values to compare with, so the test need not repeat them
            // as literals.
            StartdStep fresh(0);
            // Checks one optional field. With STEP_CHILDREN left out, children() must equal that
            // of the fresh step, while the other seven fields must show what was put in the file,
            // such as level 3.
            auto keeps = [&](StatusFile::status_data k, int got, int set, int initial) {
                EXPECT_EQ(k == c.key ? initial : set, got) << k;
            };
            keeps(StatusFile::IS_PRIMARY_NODE, r->primaryNodeValue(), 1, fresh.primaryNodeValue());
            keeps(StatusFile::STEP_CHILDREN, r->children(), 4, fresh.children());
            keeps(StatusFile::STEP_HLEVEL, r->level(), 3, fresh.level());
            keeps(StatusFile::HIERARCHICAL_STATUS, r->hstate(), Status::STATE_COMPLETED, fresh.hstate());
            keeps(StatusFile::STARTD_ENFORCE_WALL_CLOCK, r->startdEnforceWallClock(), 1,
                  fresh.startdEnforceWallClock());
            keeps(StatusFile::ADAPTER_PREEMPTABLE, r->isAdapterPreemptable(), 1, fresh.isAdapterPreemptable());
            keeps(StatusFile::ACCTING_BITS, r->getAcctingBits(), 9, fresh.getAcctingBits());
            keeps(StatusFile::OLDEST_QV_VERSION, r->oldestQVVersion(), 300, fresh.oldestQVVersion());
        }
        r->detachFiles();
    }
}

TEST_F(StepFiles, AChildrenListOnDiskIsCutToTheSavedLimit) {
    StartdStep* s = savedStep(0);
    std::string many;
    // Appended piece by piece: "n" + std::to_string(i) looks like an
    // overlapping copy to GCC 12 at -O3 (-Wrestrict).
    for (int i = 0; i < 100; ++i) {
        many += "n";
        many += std::to_string(i);
        many += " ";
    }
    // Saved straight through the status file, past the step's own save, so that the file really
    // holds 100 names, n0 to n99, and the cut has to happen on reading.
    ASSERT_EQ(0, s->statusFile()->save(StatusFile::CHILDREN_LIST, string(many.c_str())));
    s->detachFiles();
    int rc = -1;
    StartdStep* r = rebuilt(rc);
    ASSERT_EQ(1, rc);
    EXPECT_EQ(StartdStep::MaxChildrenSaved, r->allChildren().size());
    r->detachFiles();
}

// Damaged files: cut short or with bytes overwritten, the rebuild either
// succeeds or fails cleanly.
TEST_F(StepFiles, DamagedStatusFilesFailCleanly) {
    StartdStep* s = savedStep(5);
    s->detachFiles();
    std::string good;
    {
        std::ifstream in(statusPath(), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Guards the loop below: with an empty or tiny file it would try hardly any damage and still
    // pass.
    ASSERT_GT(good.size(), 64u);
    int failed = 0, rebuilt_ok = 0;
    // Samples every seventh offset. Each gets three kinds of damage: the file cut to that length,
    // the byte set to 0xFF, and the byte with four of its bits flipped. The flip changes any byte,
    // whereas 0xFF would leave a byte that already has that value as it was.
    for (size_t at = 0; at < good.size(); at += 7) {
        for (int kind = 0; kind < 3; ++kind) {
            std::string bad = good;
            if (kind == 0) bad.resize(at);
            if (kind == 1) bad[at] = static_cast<char>(0xFF);
            if (kind == 2) bad[at] = static_cast<char>(bad[at] ^ 0x5A);
            // The stream is a temporary that ends with this statement, so the bytes are flushed
            // and the file closed before the rebuild opens it.
            std::ofstream(statusPath(), std::ios::binary | std::ios::trunc) << bad;
            int rc = -1;
            StartdStep* r = rebuilt(rc);
            // Damage may go unnoticed, for instance when it hits a value and not the structure, so
            // both answers are accepted. What counts is that the call returns with one of them.
            EXPECT_TRUE(rc == 0 || rc == 1) << at << " " << kind;
            (rc == 0 ? failed : rebuilt_ok)++;
            r->detachFiles();
        }
    }
    // A file cut before its last required record never rebuilds.
    EXPECT_GT(failed, 0);
    // With the good bytes back the rebuild must work again, which ties the failures to the damage
    // and not to something left over from earlier rounds.
    std::ofstream(statusPath(), std::ios::binary | std::ios::trunc) << good;
    int rc = -1;
    StartdStep* r = rebuilt(rc);
    EXPECT_EQ(1, rc);
    r->detachFiles();
}

TEST_F(StepFiles, ASaveThatCannotWriteAnswersFailure) {
    StartdStep* s = newStep();
    // A regular file where the directory should be: every write fails.
    std::ofstream(dir + "/plain") << "x";
    // Replaces the working file that newStep attached.
    s->statusFile(new StatusFile(string(kId), string((dir + "/plain").c_str())));
    EXPECT_EQ(StatusFile::STATUS_FILE_FAILURE, s->saveToFile());
    // The state change reports an unwritable record with a code of its own, 2, where savedStep
    // gets 0 for a written one.
    EXPECT_EQ(2, s->status()->state(Status::STATE_RUNNING));
    s->detachFiles();
}

// A status file whose k-th save fails; it keeps the keys it was asked for.
class FailingStatusFile : public StatusFile {
public:
    // fail_at counts writes from 1. With 0 no write fails, because a key is stored before the
    // count is compared.
    FailingStatusFile(const std::string& dir, int fail_at) : StatusFile(string(kId), string(dir.c_str())), k(fail_at) {}
    std::vector<int> keys;

protected:
    int writeRecord(const RecordFile::Record& r) override {
        // Stored before the failure is decided, so the key of the failing write is the last one
        // listed when a save stops there.
        keys.push_back(r.key);
        // Only the k-th write fails, and later ones go through again. That is how the test can
        // tell a save that carries on from one that stops.
        if (static_cast<int>(keys.size()) == k) return STATUS_FILE_FAILURE;
        return StatusFile::writeRecord(r);
    }

private:
    int k;
};

TEST_F(StepFiles, ASaveStopsAtTheFirstFailedCheckedWrite) {
    using SF = StatusFile;
    // The order matters as much as the content, because the keys seen are compared as a sequence.
    // A change to the order of writes in saveToFile has to be repeated here.
    const std::vector<int> checked{SF::CLASS_NAME, SF::SCHEDD_HOST, SF::PARENT_NODE_NAME, SF::STEP_CHILDREN,
                                   SF::STEP_HLEVEL, SF::USERID, SF::STEP_SOFT_CPU_LIMIT, SF::STEP_HARD_CPU_LIMIT,
                                   SF::TASKCOUNT, SF::JOB_KEY};
    const std::vector<int> unchecked{SF::DISPATCH_TIME, SF::IS_PRIMARY_NODE, SF::HIERARCHICAL_STATUS,
                                     SF::STARTD_ENFORCE_WALL_CLOCK, SF::ADAPTER_PREEMPTABLE, SF::ACCTING_BITS};
    std::vector<int> all = checked;
    all.insert(all.end(), unchecked.begin(), unchecked.end());
    all.push_back(SF::OLDEST_QV_VERSION);
    // Copied before CHILDREN_LIST is added, so it ends with the version. Its size, 10 checked plus
    // 6 unchecked plus 1, is 17, which is also the position of the version write.
    std::vector<int> without_children = all;
    all.push_back(SF::CHILDREN_LIST);
    struct Case {
        int k;
        int rc;
        std::vector<int> keys;
    };
    std::vector<Case> cases;
    // Each checked write ends the save where it failed.
    for (size_t k = 1; k <= checked.size(); ++k)
        cases.push_back({static_cast<int>(k), SF::STATUS_FILE_FAILURE, std::vector<int>(checked.begin(), checked.begin() + k)});
    // A failure in the unchecked group changes nothing.
    for (size_t k = checked.size() + 1; k <= checked.size() + unchecked.size(); ++k)
        cases.push_back({static_cast<int>(k), SF::STATUS_FILE_OK, all});
    // The children list follows only a written version.
    cases.push_back({static_cast<int>(without_children.size()), SF::STATUS_FILE_OK, without_children});
    // The control case: nothing fails and all 18 keys are written.
    cases.push_back({0, SF::STATUS_FILE_OK, all});
    for (const Case& c : cases) {
        StartdStep* s = newStep();
        s->allChildren().insert(string("child0"));
        auto* f = new FailingStatusFile(dir, c.k);
        // Takes the place of the file object from newStep, which has already created the file at
        // the same path.
        s->statusFile(f);
        EXPECT_EQ(c.rc, s->saveToFile()) << "k = " << c.k;
        EXPECT_EQ(c.keys, f->keys) << "k = " << c.k;
        // Comes after the checks because it drops the file object that keys is read from. It also
        // removes the file, so the next case starts without one.
        s->delete_files();
    }
}

TEST_F(StepFiles, MoveDeleteAndDetach) {
    {
        StartdStep* s = savedStep(0);
        // Nothing in savedStep writes the usage file, so it is written here to give the move a
        // second file to work on.
        ASSERT_EQ(0, s->dispatchUsage()->usageFile()->fileWrite());
        ASSERT_TRUE(fs::exists(usagePath()));
        s->move_files();
        EXPECT_FALSE(fs::exists(statusPath()));
        EXPECT_FALSE(fs::exists(usagePath()));
        EXPECT_TRUE(fs::exists(dir + "/terminated/job_status." + kId));
        EXPECT_TRUE(fs::exists(dir + "/terminated/job_usage." + kId));
        EXPECT_EQ(nullptr, s->statusFile());
        // The status object has its own pointer to the status file, which must be cleared along
        // with the step's or it would outlive the file object.
        EXPECT_EQ(nullptr, s->status()->statusFile());
        EXPECT_EQ(nullptr, s->dispatchUsage()->usageFile());
    }
    {
        // A rename that fails is logged and the objects go all the same.
        fs::remove_all(dir + "/terminated");
        StartdStep* s = savedStep(0);
        LogCapture cap(D_ALWAYS);
        s->move_files();
        EXPECT_NE(std::string::npos, cap.text().find("Unable to rename " + statusPath() + " to " + dir +
                                                     "/terminated/job_status." + kId + ", errno = 2.\n"));
        EXPECT_TRUE(fs::exists(statusPath()));
        EXPECT_EQ(nullptr, s->statusFile());
        EXPECT_EQ(nullptr, s->status()->statusFile());
        // Undoes this block's changes, so the blocks after it start with the target directory in
        // place and no old status file.
        fs::create_directories(dir + "/terminated");
        fs::remove(statusPath());
    }
    {
        StartdStep* s = savedStep(0);
        ASSERT_EQ(0, s->dispatchUsage()->usageFile()->fileWrite());
        s->delete_files();
        EXPECT_FALSE(fs::exists(statusPath()));
        EXPECT_FALSE(fs::exists(usagePath()));
        EXPECT_EQ(nullptr, s->statusFile());
    }
    {
        StartdStep* s = savedStep(0);
        ASSERT_EQ(0, s->dispatchUsage()->usageFile()->fileWrite());
        // Unlike the move and the delete, this lets go of the objects only and leaves both files
        // where they are, which the rebuild tests above depend on.
        s->detachFiles();
        EXPECT_TRUE(fs::exists(statusPath()));
        EXPECT_TRUE(fs::exists(usagePath()));
        EXPECT_EQ(nullptr, s->statusFile());
        EXPECT_EQ(nullptr, s->dispatchUsage()->usageFile());
    }
}

}  // namespace
