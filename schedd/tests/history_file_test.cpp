// The job history file: one record per step end, each the job trimmed to that
// step; a failed write turns the history off and mails the administrators;
// the whole-file transfer bracket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "schedd/AdminMail.h"
#include "schedd/JobHistoryFile.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

using namespace scheddtest;

namespace {

// Owns a directory of its own for one test and removes it with its contents, also when an ASSERT
// leaves the test early.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/schedd-history-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() { std::error_code ec; std::filesystem::remove_all(path, ec); }
};

// The step ids of each record's job.
std::vector<std::vector<std::string>> readRecords(const std::string& file) {
    std::vector<std::vector<std::string>> out;
    FileDesc* fd = FileDesc::open(file.c_str(), O_RDONLY, 0);
    // A file that cannot be opened gives no records, the same result as an empty file.
    if (fd == nullptr) return out;
    QvStream s(fd, 5);
    s.decode();
    s.routeFlag(Step::HistoryRoute);
    for (;;) {
        // Needed ahead of each decode, the first included, to stand at the start of a record.
        s.skiprecord();
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) break;
        Job* j = dynamic_cast<Job*>(e);
        std::vector<std::string> ids;
        JobStep::cursor_t c = nullptr;
        // An element that is not a job still adds an entry, with no ids, so the number of records
        // stays true to the file.
        if (j != nullptr)
            for (Step* st = j->getFirstJobStep(c); st != nullptr; st = j->getNextJobStep(c)) ids.push_back(st->id().c_str());
        out.push_back(ids);
        Element::discard(e);
    }
    return out;
}

// The job's own end after its last step would take the steps away; these
// tests end steps again afterwards.
struct HistoryDaemon : RkDaemon {
    // Does nothing, so the steps can still be found after the last one has ended.
    void startStepsTerminatedThread(ScheddJob*) override {}
};

// Ends a step through requeueStep while holding its lock. Returns void because ASSERT_NE needs
// that; a failed lookup ends this helper but not the test that called it.
void endStep(RkDaemon& d, RkStep* step, Step::state_code s) {
    ScheddStep* ss = d.findStep(step, "test");
    ASSERT_NE(ss, nullptr);
    ss->Lock("test");
    d.requeueStep(ss, s);
    ss->UnLock("test");
    // findStep took a reference under the name test, and it is given back after the unlock so that
    // the step outlives its lock.
    ss->rel_stepRef("test");
}

}  // namespace

TEST(JobHistory, ThreeStepEndsGiveThreeTrimmedRecords) {
    RkJob::installCreator();
    RkStep::installCreator();
    TempDir dir;
    const std::string file = dir.path + "/history";
    HistoryDaemon d;
    d.processFlags(RkDaemon::KeepJobHistory);
    d.jobHistoryFile(file.c_str());
    RkJob* j = makeJob(21, 3);
    for (int i = 0; i < 3; ++i) stepOf(j, i)->setAcctingBits(1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    endStep(d, stepOf(j, 0), Step::STATE_COMPLETED);
    endStep(d, stepOf(j, 1), Step::STATE_REMOVED);
    endStep(d, stepOf(j, 2), Step::STATE_COMPLETED);
    // The step has already been written once, so ending it again must leave the file at three
    // records.
    endStep(d, stepOf(j, 0), Step::STATE_COMPLETED);  // re-entered: no fourth record
    const auto records = readRecords(file);
    ASSERT_EQ(records.size(), 3u);
    // Record i holds step i and no other, although the job has three steps: the ends came in step
    // order and each wrote a trimmed job.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(records[i], std::vector<std::string>{"host.21." + std::to_string(i)});
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner and group may read and
    // write, others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_TRUE(d.acctOn());
    j->rel_ref("test");
}

TEST(JobHistory, AFailedWriteTurnsHistoryOffAndMails) {
    std::vector<std::string> subjects;
    std::vector<std::string> bodies;
    // The sender holds references to the two local vectors, so it must be unset before the test
    // returns.
    AdminMail::setSender([&](const std::string& subject, const std::vector<std::string>& lines) {
        subjects.push_back(subject);
        for (const std::string& l : lines) bodies.push_back(l);
    });
    HistoryDaemon d;
    d.processFlags(RkDaemon::KeepJobHistory | RkDaemon::KeepReservationHistory);
    // The directory does not exist, so the open fails with ENOENT, the errno 2 that the mail
    // quotes.
    d.jobHistoryFile("/nonexistent-dir/for/history");
    RkJob* j = makeJob(22, 2);
    j->name("failing");
    for (int i = 0; i < 2; ++i) stepOf(j, i)->setAcctingBits(1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    endStep(d, stepOf(j, 0), Step::STATE_COMPLETED);
    EXPECT_FALSE(d.acctOn());
    // The failure clears the job history alone; the reservation history was switched on with it
    // and stays on.
    EXPECT_TRUE(d.acctRes());
    // The step is not marked as accounted for, because its record never reached the file.
    EXPECT_EQ(stepOf(j, 0)->acct_finished(), 0);
    ASSERT_EQ(subjects.size(), 1u);
    EXPECT_NE(subjects[0].find("Problem with history file."), std::string::npos);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_NE(bodies[0].find("Error appending job failing to the history file, errno = 2."), std::string::npos);
    EXPECT_NE(bodies[1].find("Accounting has been disabled on machine:"), std::string::npos);
    // History is off: the next step end writes and mails nothing.
    endStep(d, stepOf(j, 1), Step::STATE_COMPLETED);
    EXPECT_EQ(subjects.size(), 1u);
    AdminMail::setSender(nullptr);
    j->rel_ref("test");
}

TEST(JobHistory, TransferBracket) {
    TempDir dir;
    const std::string file = dir.path + "/history";
    HistoryDaemon d;
    d.processFlags(RkDaemon::KeepJobHistory);
    {
        JobHistoryFile none("/nonexistent-dir/for/history", d);
        // init tells three cases apart here: -2 where the file cannot be made, -1 where there is
        // nothing to send yet, and 1 once a record is there.
        EXPECT_EQ(none.init(), -2);
        none.complete(0);
    }
    JobHistoryFile h(file.c_str(), d);
    // The directory exists this time but no step has been appended.
    EXPECT_EQ(h.init(), -1);
    h.complete(0);
    RkJob* j = makeJob(23, 1);
    EXPECT_EQ(h.append(stepOf(j, 0)), 1);
    EXPECT_EQ(h.init(), 1);
    h.complete(0);  // not acknowledged, accounting on: kept and open
    EXPECT_NE(h.descriptor(), nullptr);
    // Reads through a descriptor of its own while h keeps the file open, so the record is already
    // on disk.
    EXPECT_EQ(readRecords(file).size(), 1u);
    // Clearing the flags turns accounting off, the other condition for emptying the file besides
    // the acknowledgement.
    d.processFlags(0);
    EXPECT_EQ(h.init(), 1);
    h.complete(1);  // acknowledged, accounting off: emptied and closed
    EXPECT_EQ(h.descriptor(), nullptr);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file is cut to length 0 and not deleted, so stat still finds it.
    EXPECT_EQ(st.st_size, 0);
    j->rel_ref("test");
}

TEST(JobHistory, ATinySendBlockSizeIsRaisedToTheMinimum) {
    TempDir dir;
    const std::string file = dir.path + "/history";
    // Set before the first append, since the block size has to be in effect when the record is
    // written.
    setenv("QV_XDR_SEND_BLOCKSIZE", "100", 1);
    EXPECT_EQ(NetRecordStream::xdrSendBlockSize(), 4096u);
    HistoryDaemon d;
    d.processFlags(RkDaemon::KeepJobHistory);
    JobHistoryFile h(file.c_str(), d);
    RkJob* j = makeJob(24, 2);
    // Appends the second step of two, so a record that was not trimmed, or trimmed to the first
    // step, would show in the ids.
    EXPECT_EQ(h.append(stepOf(j, 1)), 1);
    // The environment belongs to the whole process, so the setting is taken back before later
    // tests can pick it up.
    unsetenv("QV_XDR_SEND_BLOCKSIZE");
    EXPECT_EQ(readRecords(file), (std::vector<std::vector<std::string>>{{"host.24.1"}}));
    j->rel_ref("test");
}
