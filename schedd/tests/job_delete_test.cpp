// DeleteJob (204) against look-ups on other threads: the job is either whole
// (in the trees with its spool files) or gone, never in between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Fixtures.h"
#include "RecordingDaemon.h"
#include "SpoolFixtures.h"
#include "TransactionExchange.h"
#include "job/Credential.h"
#include "schedd/JobDeleteInboundTransaction.h"
#include "schedd/ScheddJob.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Each job has this many checkpoint files plus one jcf file, which gives a delete many moments at
// which only some of them are left.
constexpr int Steps = 12;

// The key is padded to six digits: key 100 with "ckpt" and 3 gives job000100.ckpt.3, and without a
// number "jcf" gives job000100.jcf.
std::string spoolName(int key, const char* suffix, int n = -1) {
    char buf[64];
    if (n >= 0)
        snprintf(buf, sizeof buf, "job%06d.%s.%d", key, suffix, n);
    else
        snprintf(buf, sizeof buf, "job%06d.%s", key, suffix);
    return buf;
}

struct DeleteDaemon : RecordingDaemon {
    SpoolDir& dir;
    // Starts as the id of no thread, so nothing is checked until the looker has stored its own.
    std::atomic<std::thread::id> looker{};
    std::atomic<int> key{-1};
    std::atomic<int> wholeSeen{0};
    std::mutex m;
    // Filled under the mutex above; one entry for each look-up that found the job with a file
    // missing.
    std::vector<std::string> halfSeen;

    explicit DeleteDaemon(SpoolDir& d) : dir(d) { spool().spoolDirectory(string(d.path.c_str())); }
    // Background work is stopped here, while this class's members still exist, because a late
    // look-up would use them through doFindJob.
    ~DeleteDaemon() override { stopBackgroundWork(); }

    // The looker's find runs under the tree lock, so what it sees here is
    // what any look-up could act on.
    ScheddJob* doFindJob(const string& id) override {
        ScheddJob* sj = RkDaemon::doFindJob(id);
        // Look-ups by other threads, such as the delete's own, pass unchecked: only the looker
        // stands for an outside caller.
        if (sj == nullptr || std::this_thread::get_id() != looker.load()) return sj;
        std::vector<std::string> missing;
        const int k = key.load();
        for (int i = 0; i < Steps; ++i)
            if (!dir.has(spoolName(k, "ckpt", i))) missing.push_back(spoolName(k, "ckpt", i));
        if (!dir.has(spoolName(k, "jcf"))) missing.push_back(spoolName(k, "jcf"));
        if (missing.empty()) {
            ++wholeSeen;
        } else {
            std::lock_guard<std::mutex> g(m);
            halfSeen.push_back(std::string(id.c_str()) + " without " + missing.front());
        }
        return sj;
    }
};

// Makes the files before insertJob, so the job is already whole when a look-up can first find it.
// The queue key equals the number used in the file names, and the caller releases the job.
RkJob* spooledJob(DeleteDaemon& d, SpoolDir& dir, int number) {
    RkJob* job = makeJob(number, Steps);
    job->id(string(("del." + std::to_string(number)).c_str()));
    job->queueKey(number);
    job->schedulerId(string(RkDaemon::OwnSchedulerId));
    Credential* c = new Credential();
    // The same user name that deleteRequest sends.
    c->userName(string("alice"));
    job->credential(*c);
    for (int i = 0; i < Steps; ++i) {
        RkStep* s = stepOf(job, i);
        s->id(string(("del." + std::to_string(number) + "." + std::to_string(i)).c_str()));
        s->insertState(Step::STATE_COMPLETED);
        dir.touch(spoolName(number, "ckpt", i));
    }
    dir.touch(spoolName(number, "jcf"));
    EXPECT_EQ(0, d.insertJob(job, 0));
    return job;
}

int deleteRequest(const std::string& id) {
    return exchange<JobDeleteInboundTransaction>("del-api", 238, [&](QvStream& c) {
        string v(id.c_str()), user("alice");
        c.route(v);
        c.route(user);
        c.endofrecord(TRUE);
    });
}

}  // namespace

TEST(DeleteJob, ALookupDuringTheDeleteFindsTheJobWholeOrGone) {
    LogCapture log{D_ALWAYS};
    SpoolDir dir;
    DeleteDaemon d(dir);
    // Several rounds, since a look-up must land inside the delete to see
    // anything; each round is one job and one looker.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int number = 100 + round;
        RkJob* job = spooledJob(d, dir, number);
        const std::string id = job->id().c_str();
        d.key = number;
        // wholeSeen runs on over all rounds, so each round waits for it to rise above this value.
        const int before = d.wholeSeen.load();
        std::atomic<bool> gone{false};
        // Looks the job up until it is no longer found, giving back each reference it gets. It
        // therefore ends only once the delete has taken the job out.
        std::thread looker([&] {
            d.looker = std::this_thread::get_id();
            while (ScheddJob* sj = d.findJob(string(id.c_str()))) sj->rel_jobRef("test");
            gone = true;
        });
        // The looker is at work before the delete starts.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             d.wholeSeen.load() == before && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        ASSERT_GT(d.wholeSeen.load(), before);
        EXPECT_EQ(0, deleteRequest(id));
        looker.join();
        EXPECT_TRUE(gone.load());
        // The files must be gone as well, not only the job's entry in the trees.
        for (int i = 0; i < Steps; ++i) EXPECT_FALSE(dir.has(spoolName(number, "ckpt", i)));
        EXPECT_FALSE(dir.has(spoolName(number, "jcf")));
        job->rel_ref("test");
    }
    std::lock_guard<std::mutex> g(d.m);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(d.halfSeen.empty()) << d.halfSeen.size() << " look-ups saw a half-deleted job, first "
                                    << d.halfSeen.front();
}
