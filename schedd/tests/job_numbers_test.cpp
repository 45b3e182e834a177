// Job and reservation numbers from the spool queues, the spool keys an
// arrival may use, and the job-update queue when there is no central manager.
#include <gtest/gtest.h>

#include "SpoolFixtures.h"
#include "fwork/AllCommands.h"
#include "schedd/JobArrivedOutboundTransaction.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddSubmit.h"

using namespace scheddtest;

TEST(JobNumbers, ComeFromTheQueuesAndMinusOneWithoutThem) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    EXPECT_EQ(d.createCluster(), -1) << "no job queue yet";
    EXPECT_EQ(d.createRid(), -1) << "no reservation queue yet";
    ASSERT_EQ(d.createQueues(), 0);
    EXPECT_EQ(d.createCluster(), 1);
    EXPECT_EQ(d.createCluster(), 2);
    EXPECT_EQ(d.createRid(), 1);
}

TEST(JobNumbers, AKeyServesOneArrivalAndOnlyWhenHandedOut) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    ScheddSubmit& s = d.submit();
    EXPECT_FALSE(s.takeKey(7));
    s.keyHandedOut(7);
    EXPECT_TRUE(s.takeKey(7));
    EXPECT_FALSE(s.takeKey(7)) << "a second arrival cannot reuse it";
}

TEST(JobNumbers, AKeyIsInUseWhileAJobInTheTreesNamesIt) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    RkJob* a = makeJob(11, 1);
    a->queueKey(11);
    RkJob* b = makeJob(12, 1);
    b->queueKey(11);  // two jobs may name one key (a copy from elsewhere)
    ASSERT_EQ(d.insertJob(a, 0), 0);
    ASSERT_EQ(d.insertJob(b, 0), 0);
    EXPECT_TRUE(d.keyInUse(11));
    EXPECT_FALSE(d.keyInUse(12));
    d.setQueueKey(b, 12);
    EXPECT_EQ(b->queueKey(), 12);
    EXPECT_TRUE(d.keyInUse(11)) << "a still names it";
    EXPECT_TRUE(d.keyInUse(12));
    d.deleteJob(a);
    EXPECT_FALSE(d.keyInUse(11));
    d.deleteJob(b);
    EXPECT_FALSE(d.keyInUse(12));
    // A job not in the trees takes the key without the trees knowing.
    d.setQueueKey(a, 13);
    EXPECT_EQ(a->queueKey(), 13);
    EXPECT_FALSE(d.keyInUse(13));
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(JobUpdates, WithoutACentralManagerNothingIsQueued) {
    SpoolDir dir;
    SpoolDaemon d(dir.path);
    RkJob* j = makeJob(3, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    ScheddJob* sj = d.findJob(j->id());
    ASSERT_NE(sj, nullptr);
    const int before = sj->display_ref();
    EXPECT_EQ(d.queueJobUpdateToNegotiator(new JobArrivedOutboundTransaction(JobNewCmd, sj)), 0);
    EXPECT_EQ(sj->display_ref(), before) << "the dropped report gave its job reference back";
    EXPECT_EQ(d.queueJobUpdateToNegotiator(nullptr), 0);
    sj->rel_jobRef("test");
    j->rel_ref("test");
}
