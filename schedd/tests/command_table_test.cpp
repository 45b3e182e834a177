// The schedd's command table: the registered names and the shared handlers.
#include <gtest/gtest.h>

#include "fwork/AllCommands.h"
#include "fwork/CommandTable.h"
#include "schedd/ScheddCommandTable.h"

namespace {

// Fills a 300-slot table as the schedd does, then checks how many slots are valid, which names sit
// at chosen numbers and which pairs of commands share a handler.
TEST(ScheddCommandTable, NamesAndSharedHandlers) {
    CommandTable t(300);
    ScheddCommandTable::fill(&t);
    int registered = 0;
    // The total is exact, so registering one command more or fewer in fill fails here until the 84
    // changes with it.
    for (int i = 0; i < t.table_size(); ++i) registered += t.is_valid(i) ? 1 : 0;
    EXPECT_EQ(registered, 84);
    const struct {
        int number;
        const char* name;
    } names[] = {{QueryJobsCmd, "Query"},         {DrainCmd, "DrainSchedd"},  {ResumeCmd, "ResumeSchedd"},
                 {FlushCmd, "FlushSchedd"},       {CMnotifyCmd, "CM_Notify"}, {ControlCmd, "Purge"},
                 {RESDnotifyCmd, "RESD_Notify"},  {StartdVerifyNeededCmd, "StartdVerifyRequest"},
                 {ScaleAcrossDispatchTx, "ScaleAcrossDispatch"}, {RemoteSendAllJobsCmd, "RemoteSendAllJobs"},
                 {CopyOutputFilesCmd, "CopyOutputFilesCmd"},     {JobControlPreemptCmd, "JobControlPreempt"}};
    for (const auto& n : names) EXPECT_STREQ(t.name(n.number), n.name) << n.number;
    // Comparing run itself means both numbers must dispatch to the same handler; a separate
    // wrapper would fail even if it behaved alike.
    EXPECT_EQ(t.table[ScaleAcrossDispatchTx].run, t.table[JobStartCmd].run);
    EXPECT_EQ(t.table[RemoteSendAllJobsCmd].run, t.table[SendAllJobsCmd].run);
    EXPECT_EQ(t.table[RemoteEnableNegotiatorQueue].run, t.table[EnableNegotiatorQueue].run);
    // The control commands of the master are not the schedd's to register.
    EXPECT_FALSE(t.is_valid(111));
    EXPECT_FALSE(t.is_valid(0));
}

}  // namespace
