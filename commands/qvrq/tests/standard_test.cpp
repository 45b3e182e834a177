// The driver and the standard listing over jobs built in the test: the
// state words, the Id cuts, the sort order and the totals line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "ListingFixture.h"

namespace {

using qvrqtest::Listing;

// A standard line as the table prints it.
std::string row(const std::string& id, const char* owner, const char* date, const char* st, const char* cls,
                const char* host) {
    // The buffer is far larger than a normal row, and snprintf would cut an oversized host rather
    // than overrun it.
    char buf[512];
    // A precision such as %-24.24s both pads and cuts its column. The host has only a minimum
    // width, so it is padded to 11 but never cut by the format. A row with an empty host therefore
    // ends in spaces, which the comparisons include.
    snprintf(buf, sizeof buf, "%-24.24s %-10.10s %-11.11s %-2.2s %-12.12s %-11s\n", id.c_str(), owner, date, st, cls,
             host);
    return buf;
}

// Heading and dashes use the default widths. The wide listing grows its columns, so its test
// spells out its own heading.
const char* Header = "Id                       Owner      Submitted   ST Class        Running On \n"
                     "------------------------ ---------- ----------- -- ------------ -----------\n";

// Each row checks one state and flag pair in both forms: mode 1 gives the long text, mode 2 the
// short code. Hold flags change the words for states 0, 15 and 17, but the counters still follow
// the state: a held state 0 counts as idle, while state 17 counts as neither.
TEST_F(Listing, StepStatusWordsAndCodes) {
    const struct {
        int state;
        int flags;
        // A non-empty psid turns "user-initiated" into "system-initiated" for states 20 and 21.
        // Only state 20 also prints the id itself.
        const char* psid;
        const char* longText;
        const char* code;
        int running, idle;
    } cases[] = {
        {0, 0, "", "Idle", "I", 0, 1},
        {0, QVQS_USER_HOLD, "", "User Hold", "H", 0, 1},
        {0, QVQS_SYSTEM_HOLD, "", "System Hold", "S", 0, 1},
        {0, QVQS_SYSTEM_HOLD | QVQS_MOVE_JOB_HOLD, "", "System Hold (MoveJob)", "S", 0, 1},
        {15, QVQS_USER_HOLD | QVQS_SYSTEM_HOLD, "", "User & System Hold", "HS", 0, 1},
        {15, QVQS_USER_HOLD | QVQS_MOVE_JOB_HOLD, "", "User & System Hold (Move Job)", "HS", 0, 1},
        {17, 0, "", "Hold", "H", 0, 0},
        {17, QVQS_SYSTEM_HOLD, "", "System Hold", "S", 0, 0},
        {1, 0, "", "Pending", "P", 1, 0},
        {2, 0, "", "Starting", "ST", 1, 0},
        {3, 0, "", "Running", "R", 1, 0},
        {3, QVQS_CHECKPOINTING, "", "Checkpointing", "CK", 1, 0},
        {4, 0, "", "Complete Pending", "CP", 0, 0},
        {5, 0, "", "Reject Pending", "XP", 0, 0},
        {6, 0, "", "Remove Pending", "RP", 0, 0},
        {7, 0, "", "Vacate Pending", "VP", 0, 0},
        {8, 0, "", "Completed", "C", 0, 0},
        {9, 0, "", "Rejected", "X", 0, 0},
        {10, 0, "", "Removed", "RM", 0, 0},
        {11, 0, "", "Vacated", "V", 0, 0},
        {12, 0, "", "Canceled", "CA", 0, 0},
        {13, 0, "", "Not Run", "NR", 0, 0},
        {14, 0, "", "Terminated", "TX", 0, 0},
        {16, 0, "", "Submission Error", "SX", 0, 0},
        {18, 0, "", "Deferred", "D", 0, 0},
        {19, 0, "", "Not Queued", "NQ", 0, 0},
        {20, 0, "", "Preempted (user-initiated)", "E", 0, 0},
        {20, 0, "n1.5.0", "Preempted (system-initiated-n1.5.0)", "E", 0, 0},
        {21, 0, "", "Preempt Pending (user-initiated)", "EP", 0, 0},
        {21, 0, "n1.5.0", "Preempt Pending (system-initiated)", "EP", 0, 0},
        {22, 0, "", "Resume Pending", "MP", 0, 0},
        {23, 0, "", "Unknown", "?", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.longText);
        // Starting both counters at 7 shows that the call overwrites them, even with 0, and does
        // not add to them. A counter left untouched would still read 7 and fail.
        int running = 7, idle = 7;
        EXPECT_EQ(GetStepStatus(c.state, c.flags, 1, &running, &idle, c.psid), c.longText);
        EXPECT_EQ(running, c.running);
        EXPECT_EQ(idle, c.idle);
        EXPECT_EQ(GetStepStatus(c.state, c.flags, 2, &running, &idle, c.psid), c.code);
    }
}

// The host loses its domain first, then host and scheduler are shortened, each cut marked by "-".
// For node12 the part "node12.12.0@" takes 12 of 24 characters, so the scheduler gets 12:
// "schedd.exam-". With a long host and a long scheduler the result is 29 characters, so the Id can
// exceed the 24 asked for and the table column has to cut it again.
TEST_F(Listing, IdIsCutToItsColumnUnlessWide) {
    const std::string big(10000, 'h');
    const struct {
        const char* host;
        const char* schedd;
        // Wide mode keeps both names whole, but the finished Id is still capped at 1023
        // characters. With a 10000-character host nothing is left of the step numbers or the
        // scheduler.
        int wide;
        std::string id;
    } cases[] = {
        {"n1.example.com", "s1", 0, "n1.12.0@s1"},
        {"node12.example.com", "schedd.example.com", 0, "node12.12.0@schedd.exam-"},
        {"averyveryverylonghostname.example", "schedd.example.com", 0, "averyveryverylong-.12.0@sche-"},
        {"averyveryverylonghostname", "s1", 0, "averyveryverylo-.12.0@s1"},
        {"averyveryverylonghostname.example", "schedd.example.com", 1,
         "averyveryverylonghostname.12.0@schedd.example.com"},
        {big.c_str(), "s1", 1, std::string(1023, 'h')},
        {big.c_str(), "s1", 0, std::string(15, 'h') + "-.12.0@s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.substr(0, 40));
        // W_option is a global that changes how the Id is built, so every row sets it, zero
        // included, and no row inherits the value of the one before.
        W_option = c.wide;
        Job* j = job(12, {Step::STATE_IDLE}, c.host, c.schedd);
        auto r = Create_QVQ_JOB(j, 0);
        EXPECT_EQ(CreateIdString(r->step[0].get(), 24, 18, 10), c.id);
    }
}

// State rank comes first and the queue date only orders steps of equal rank. Job 6, queued at
// 22:14, precedes job 3 at 22:23, both running. Job 8 is older than jobs 13 and 2 but follows
// them, because Unexpanded ranks after Idle although both print "I".
TEST_F(Listing, StandardTableSortsByStateThenAgeAndCountsTotals) {
    // Each job one step: state, queue date, hold flags.
    const struct {
        Step::state_code state;
        time_t queued;
        unsigned int flags;
    } steps[] = {
        {Step::STATE_COMPLETED, 1700000000, 0},     {Step::STATE_IDLE, 1700000300, 0},
        {Step::STATE_RUNNING, 1700000600, 0},       {Step::STATE_REMOVED, 1700000000, 0},
        {Step::STATE_HOLD, 1700000000, 0},          {Step::STATE_RUNNING, 1700000060, 0},
        {Step::STATE_PENDING, 1700000000, 0},       {Step::STATE_UNEXPANDED, 1700000000, 0},
        {Step::STATE_REMOVE_PENDING, 1700000000, 0}, {Step::STATE_NOTQUEUED, 1700000000, 0},
        {Step::STATE_DEFERRED, 1700000000, 0},      {Step::STATE_STARTING, 1700000000, 0},
        {Step::STATE_IDLE, 1700000120, Step::FLAG_USER_HOLD}, {Step::STATE_PREEMPTED, 1700000000, 0},
        {Step::STATE_MIGRATE_PENDING, 1700000000, 0},
    };
    std::vector<Job*> list;
    int number = 1;
    for (const auto& s : steps) {
        Job* j = job(number++, {s.state}, "n1.example.com", "s1", s.queued);
        step(j, 0)->flags(static_cast<int>(s.flags));
        // Only running steps are given a machine, so only their rows have a Running On value. It
        // is printed without its domain: "run-node".
        if (s.state == Step::STATE_RUNNING) addMachine(step(j, 0), "run-node.example.com");
        list.push_back(j);
    }
    // The size passed below includes this null entry, so the listing has to get past it without
    // printing a row or failing.
    list.push_back(nullptr);
    ASSERT_EQ(DisplayJobInfo(list.data(), static_cast<int>(list.size()), nullptr, 0, QRY_STD, QRY_REGULAR, 0), 0);
    auto id = [](int n) { return "n1." + std::to_string(n) + ".0@s1"; };
    // Fifteen jobs go in but only fourteen rows are expected: job 15, in STATE_MIGRATE_PENDING, is
    // neither printed nor counted.
    std::string expected = Header;
    expected += row(id(6), "alice", "11/14 22:14", "R", "short", "run-node");
    expected += row(id(3), "alice", "11/14 22:23", "R", "short", "run-node");
    expected += row(id(12), "alice", "11/14 22:13", "ST", "short", "");
    expected += row(id(7), "alice", "11/14 22:13", "P", "short", "");
    // A user hold changes the printed code to "H" but not the rank: job 13 stays among the Idle
    // steps, ahead of job 2 because it was queued earlier.
    expected += row(id(13), "alice", "11/14 22:15", "H", "short", "");
    expected += row(id(2), "alice", "11/14 22:18", "I", "short", "");
    expected += row(id(8), "alice", "11/14 22:13", "I", "short", "");
    expected += row(id(5), "alice", "11/14 22:13", "H", "short", "");
    expected += row(id(10), "alice", "11/14 22:13", "NQ", "short", "");
    expected += row(id(11), "alice", "11/14 22:13", "D", "short", "");
    expected += row(id(14), "alice", "11/14 22:13", "E", "short", "");
    expected += row(id(9), "alice", "11/14 22:13", "RP", "short", "");
    expected += row(id(4), "alice", "11/14 22:13", "RM", "short", "");
    expected += row(id(1), "alice", "11/14 22:13", "C", "short", "");
    expected += "\n";
    // Counted: waiting Idle and Unexpanded; pending Pending and Starting;
    // held the user-held Idle, Hold, Not Queued and Deferred.
    expected += "11 job step(s) in queue, 2 waiting, 2 pending, 2 running, 4 held, 1 preempted\n";
    EXPECT_EQ(printed(), expected);
}

// Ended steps still get rows, but every total stays 0. Sorting works on steps and not on whole
// jobs, so step 1 (Removed) comes before step 0 (Completed) of the same job.
TEST_F(Listing, OnlyEndedStepsListWithZeroTotalsAndTheQueryWording) {
    // Clearing this global makes the totals line say "in query" where the other tests expect "in
    // queue".
    query_all_jobs = 0;
    Job* j = job(1, {Step::STATE_COMPLETED, Step::STATE_REMOVED}, "n1", "s1");
    Job* list[] = {j, nullptr};
    ASSERT_EQ(DisplayJobInfo(list, 1, nullptr, 0, QRY_STD, QRY_REGULAR, 0), 0);
    std::string expected = Header;
    expected += row("n1.1.1@s1", "alice", "11/14 22:13", "RM", "short", "");
    expected += row("n1.1.0@s1", "alice", "11/14 22:13", "C", "short", "");
    expected += "\n0 job step(s) in query, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n";
    EXPECT_EQ(printed(), expected);
}

// Owner grows from 10 to 15 and Class from 12 to 18, the length of their longest values. The short
// Id does not shrink its column, which stays at 24.
TEST_F(Listing, WideColumnsFollowTheLongestValue) {
    W_option = 1;
    Job* j = job(1, {Step::STATE_IDLE}, "n1", "s1", 1700000000, "fifteen-chars-x");
    step(j, 0)->stepVars().jobClass = "a-class-of-sixteen";
    Job* list[] = {j, nullptr};
    ASSERT_EQ(DisplayJobInfo(list, 1, nullptr, 0, QRY_STD, QRY_REGULAR, 0), 0);
    EXPECT_EQ(printed(),
              "Id                       Owner           Submitted   ST Class              Running On \n"
              "------------------------ --------------- ----------- -- ------------------ -----------\n"
              "n1.1.0@s1                fifteen-chars-x 11/14 22:13 I  a-class-of-sixteen            \n"
              "\n1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
}

TEST_F(Listing, TenKilobyteFieldsKeepTheirColumnsCuts) {
    const std::string big(10240, 'q');
    Job* j = job(1, {Step::STATE_RUNNING}, (big + ".example").c_str(), big.c_str(), 1700000000, big.c_str());
    j->name(big.c_str());
    step(j, 0)->name(big.c_str());
    step(j, 0)->stepVars().jobClass = big.c_str();
    addMachine(step(j, 0), (big + ".host").c_str());
    Job* list[] = {j, nullptr};
    ASSERT_EQ(DisplayJobInfo(list, 1, nullptr, 0, QRY_STD, QRY_REGULAR, 0), 0);
    const std::string table = printed();
    // The two nested searches find the ends of the heading and dash lines, so the text kept starts
    // at the first row.
    const std::string line = table.substr(table.find('\n', table.find('\n') + 1) + 1);
    // Id 24, owner 10, date 11, state 2 and class 12 are cut; the host of
    // the running step is its own unbounded column.
    EXPECT_EQ(line.substr(0, 64),
              std::string(17, 'q') + "-.1.0@q " + std::string(10, 'q') + " 11/14 22:13 R  " + std::string(12, 'q') + " ");
    // The row's fixed part is 64 characters: columns of 24, 10, 11, 2 and 12 plus five spaces. The
    // host then takes 10240 characters and the newline one more, giving 10241; its ".host" domain
    // is dropped.
    EXPECT_EQ(line.substr(64, 10241), big + "\n");

    // The long block and the raw line show the texts whole.
    restartOutput();
    auto r = Create_QVQ_JOB(j, 0);
    DisplayStepLong(SHOW_INFO, r->step[0].get(), QRY_REGULAR, j);
    // The raw line prints the fields in the order of these codes, separated by "!".
    int codes[] = {QRY_STEP_ID, QRY_JOB_NAME, QRY_HOST_NAME};
    Display_R_Format(r->step[0].get(), codes, 3);
    const std::string whole = printed();
    EXPECT_NE(whole.find("           Job Name: " + big + "\n"), std::string::npos);
    EXPECT_NE(whole.find("              Class: " + big + "\n"), std::string::npos);
    EXPECT_NE(whole.find("     Allocated Host: " + big + ".host\n"), std::string::npos);
    // The leading newline in the search text proves the raw line starts on a line of its own.
    // Unlike the table, it keeps the domains of both the submitting and the running host.
    EXPECT_NE(whole.find("\n" + big + ".example.1.0@" + big + "!" + big + "!" + big + ".host\n"), std::string::npos);
}

TEST_F(Listing, AJobOfThousandsOfStepsListsThemAll) {
    Job* j = job(1, std::vector<Step::state_code>(3000, Step::STATE_IDLE), "n1", "s1");
    Job* list[] = {j, nullptr};
    ASSERT_EQ(DisplayJobInfo(list, 1, nullptr, 0, QRY_STD, QRY_REGULAR, 0), 0);
    const std::string out = printed();
    // The lines are two of heading, 3000 rows, one blank line and the totals, so a lost or
    // repeated row changes the count.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 3000 + 2);
    // Step numbers start at 0, so 2999 is the last one. Finding its row shows that the end of the
    // list is reached.
    EXPECT_TRUE(out.find(row("n1.1.2999@s1", "alice", "11/14 22:13", "I", "short", "")) != std::string::npos);
    EXPECT_TRUE(out.ends_with("\n3000 job step(s) in queue, 3000 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"));
}

TEST_F(Listing, RawListingPrintsNoTotals) {
    Job* j = job(1, {Step::STATE_RUNNING}, "n1", "s1");
    Job* list[] = {j, nullptr};
    int codes[] = {QRY_JOB_NAME, QRY_COMPLETION_CODE};
    ASSERT_EQ(DisplayJobInfo(list, 1, codes, 2, QRY_RAW, QRY_REGULAR, 0), 0);
    // A running step has an empty completion code here, but its separator is still printed, giving
    // "job1!". The heading is left out along with the totals.
    EXPECT_EQ(printed(), "job1!\n");
}

TEST_F(Listing, LongListingNeedsThePasswordEntryOfTheUser) {
    // The lookup is called through a replaceable function variable, which lets the test force the
    // failure without depending on the machine's user database.
    qvq_password_lookup = [](uid_t) { return -1; };
    Job* j = job(1, {Step::STATE_IDLE});
    Job* list[] = {j, nullptr};
    // The failed lookup ends the long listing with 1, and the message is the whole output: no part
    // of the step is printed.
    EXPECT_EQ(DisplayJobInfo(list, 1, nullptr, 0, QRY_LONG, QRY_REGULAR, 0), 1);
    EXPECT_EQ(printed(), "qvrq: 2512-122 Unable to get passwd entry for uid \"" + std::to_string(getuid()) + "\"\n");
    // The real lookup knows root, whose entry every system has.
    EXPECT_EQ(QvqLookupPassword(0), 0);
}

// A null array is an error and returns 1, whereas a null entry inside an array is tolerated, as
// the sorting test shows.
TEST_F(Listing, NullJobArrayEndsTheRun) { EXPECT_EQ(DisplayJobInfo(nullptr, 0, nullptr, 0, QRY_STD, 1, 0), 1); }

}  // namespace
