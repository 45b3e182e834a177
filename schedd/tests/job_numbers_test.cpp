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
