// The machine summary, the group rows, the cluster texts and the supernode
// counts, built in process from records and model objects.
#include "commands/qvrstatus/tests/RecordsFixture.h"

namespace {

using qvrstatustest::Records;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Drives the summary in a fixed order: a test fills configured_machines, builds table from it with
// CreateMachStatusSummary, calls report for the machines that answer, then calls display for the
// text. The list must be complete before the table is built, because the table gets its entries
// from it at that point.
class Summary : public Records {
protected:
    void TearDown() override {
        // The base teardown runs last, after this class has released what it added. Setting
        // activeResd to null keeps a later free, such as the one in display, from releasing the
        // same block twice.
        FreeSummaries(table, archs);
        configured_machines.clear();
        std::free(activeResd);
        activeResd = nullptr;
        Records::TearDown();
    }
    // A reported machine: its record enters the table and the architecture lines.
    void report(const char* name, const char* arch, const char* opsys, int jobq = 0, int running = 0) {
        // The record lives on this stack frame and its name belongs to the caller, which in
        // GrownTablesLoseNothing is a string that dies with each loop pass. The table must
        // therefore keep no pointer to either.
        MACH_STATUS_SHORT s{};
        s.name = const_cast<char*>(name);
        s.schedd_jobq = jobq;
        s.startd_avail = 1;
        UpdateMachStatusSummary(&s, table, unlisted);
        // archs goes by address because it starts null and the call has to set it. A failed ASSERT
        // here returns from report only; the calling test runs on.
        ASSERT_EQ(AppendToArchOpsysSummary(arch, opsys, jobq, running, &archs), 0);
    }
    std::string display(const char* configured = "rm1", const char* active = "rm1") {
        ResourceManager = configured;
        std::free(activeResd);
        activeResd = strdup(active);
        // Drops what was printed before, so that the returned text holds this summary alone.
        restartOutput();
        string unused;
        DisplaySummary(table, archs, unlisted, unused, nullptr);
        return printed();
    }
    // Both arrays end with a null entry, which is what the loops over them rely on.
    MACH_STATUS_SUMMARY** table = nullptr;
    ARCH_OPSYS_SUMMARY** archs = nullptr;
    // Names that reported without being in configured_machines, gathered by report and listed at
    // the end of the summary.
    Vector<string> unlisted;
};

TEST_F(Summary, LinesTotalsAndWhoIsAbsent) {
    configured_machines = {"n1", "n2", "n3", "rm1"};
    table = CreateMachStatusSummary(nullptr);
    // The domain is ignored in the match, so n1.example counts as the configured n1. The totals
    // add up over the four reports: 3+1+0+2 = 6 jobs and 2+0+4+1 = 7 running tasks.
    report("n1.example", "x86_64", "Linux", 3, 2);
    report("n2", "x86_64", "Linux", 1, 0);
    report("stray", "ppc", "", 0, 4);
    // With both texts empty the machine falls under "Unknown Arch", whereas "ppc" with only the
    // system missing keeps a line of its own, "ppc/".
    report("n9", "", "", 2, 1);
    EXPECT_EQ(display(),
              "Unknown Arch                1 machines      2  jobs      1  running tasks\n"
              "x86_64/Linux                2 machines      4  jobs      2  running tasks\n"
              "ppc/                        1 machines      0  jobs      4  running tasks\n"
              "Total Machines              4 machines      6  jobs      7  running tasks\n"
              "\n"
              "The Resource Manager is defined on rm1\n"
              "\n"
              "The following machine is absent\n"
              "n3\n"
              "\n"
              "\n"
              "The following 2 machines are present, but not on the machine_list.\n"
              "stray\n"
              "n9\n");
}

// The "Unknown Arch" entry exists even when no machine belongs to it, but a count of zero keeps
// its line out of the text.
TEST_F(Summary, AllPresentWithoutUnknownArchAndTheAlternateResourceManager) {
    configured_machines = {"n1"};
    table = CreateMachStatusSummary(nullptr);
    report("n1", "x86_64", "Linux");
    const std::string out = display("rm1", "rm2");
    EXPECT_FALSE(has(out, "Unknown Arch")) << out;
    EXPECT_TRUE(has(out,
                    "The Resource Manager is defined on rm1, but is unusable\n"
                    "Alternate Resource Manager is serving from rm2\n"
                    "\n"
                    "All machines on the machine_list are present.\n"))
        << out;
}

TEST_F(Summary, GrownTablesLoseNothing) {
    // Of the 200 reports, c0 to c128 match configured names and c129 to c199 do not, which gives
    // the 71 unlisted machines expected below.
    for (int i = 0; i < 129; ++i) {
        std::string name = "c";
        name += std::to_string(i);
        configured_machines.push_back(name);
    }
    table = CreateMachStatusSummary(nullptr);
    for (int i = 0; i < 129; ++i) ASSERT_NE(table[i], nullptr) << i;
    EXPECT_EQ(table[129], nullptr);
    for (int i = 0; i < 200; ++i) {
        std::string name = "c", arch = "arch";
        name += std::to_string(i);
        arch += std::to_string(i);
        report(name.c_str(), arch.c_str(), "os", 1, 1);
    }
    // Counting up to the null entry also checks that the array is still terminated after it has
    // grown.
    int pairs = 0;
    while (archs[pairs] != nullptr) ++pairs;
    EXPECT_EQ(pairs, 201);  // "Unknown Arch" first
    const std::string out = display();
    EXPECT_TRUE(has(out, "Total Machines            200 machines    200  jobs    200  running tasks\n")) << out;
    EXPECT_TRUE(has(out, "All machines on the machine_list are present.\n")) << out;
    EXPECT_TRUE(has(out, "The following 71 machines are present, but not on the machine_list.\n")) << out;
    EXPECT_TRUE(has(out, "arch199/os")) << out;
}

// node1 is configured and never reports, but it is the active resource manager, so n3 alone is
// absent and the singular wording is used.
TEST_F(Summary, TheServingResourceManagerIsNotAbsent) {
    configured_machines = {"n1", "node1", "n3"};
    table = CreateMachStatusSummary(nullptr);
    report("n1", "a", "o");
    const std::string out = display("node1", "node1");
    EXPECT_TRUE(has(out, "The following machine is absent\nn3\n\n")) << out;
    // The resource manager line names node1 too, with one blank line after it, so the search asks
    // for two.
    EXPECT_FALSE(has(out, "node1\n\n\n")) << out;
}

TEST_F(Records, GroupRowsAndStateTexts) {
    init_default_machine_group_disp_recs();
    char name[] = "g1";
    // Counts are clamped to the column: 1000000 prints as 999999 and -4 as 0.
    MACHINE_GROUP_STATUS_SHORT g{name, 3, 5, 1000000, -4, 2, 2, 7, 9};
    DisplayMachineGroupShortFormat(SHOW_INFO, &g);
    EXPECT_EQ(printed(), "g1                             3/5      999999 0           2/2      7      9     \n");

    const std::string longName(30, 'g');
    MACHINE_GROUP_STATUS_SHORT wide{const_cast<char*>(longName.c_str()), 0, 0, 0, 0, 0, 0, 0, 0};
    // The sizing pass widens the name column to the longest name, here 30 characters.
    DisplayMachineGroupShortFormat(SHOW_SIZING, &wide);
    EXPECT_EQ(dispRecs[DSP_MACHINE_GROUP_NAME].width, 30);

    // States with a count of zero or less are left out. The blank belongs to the entry: Idle keeps
    // one with nothing after it, while Busy, last in the list, has none.
    EXPECT_EQ(StateCountsText({{"Down", 0}, {"Suspend", 0}, {"Idle", 4}, {"Running", 0}, {"Busy", 0}}), "Idle(4) ");
    EXPECT_EQ(StateCountsText({{"Down", 1}, {"Suspend", 0}, {"Idle", 0}, {"Running", 0}, {"Busy", 2}}),
              "Down(1) Busy(2)");
    EXPECT_EQ(StateCountsText({{"Down", 0}, {"Busy", -1}}), "");
}

TEST_F(Records, RegionCountsAndTheLongClusterText) {
    const std::vector<RegionView> regions = {
        {"r1", "h1", {"h1", "h2"}},   // served by its first manager
        {"r2", "None", {"h3"}},       // no manager
        {"r3", "h5", {"h4", "h5"}},   // the alternate serves
        {"r4", "", {}},
    };
    CLUSTER_STATUS_SHORT s{};
    CountRegions(&s, regions);
    // A region can count more than once. r3 is active through h5, down because its first manager
    // h4 does not serve, and an alternate as well. So active is r1 and r3, down is r2, r3 and r4,
    // and the two add up to 5 for 4 regions.
    EXPECT_EQ(s.region_total, 4);
    EXPECT_EQ(s.active_region_manager, 2);
    EXPECT_EQ(s.region_manager_down, 3);
    EXPECT_EQ(s.region_manager_alternate, 1);

    char absent[] = "n7";
    char* names[] = {absent, nullptr};
    CLUSTER_STATUS_LONG l{nullptr, nullptr, nullptr, names};
    ResourceManager = "rm1";
    std::free(activeResd);
    activeResd = strdup("rm1");
    init_default_cluster_disp_recs();
    DisplayClusterLongText(l, regions);
    // "None" and an empty active name both read as no manager serving. r4 has no managers at all,
    // so its name prints empty and leaves two blanks after "on".
    EXPECT_EQ(printed(),
              "1 machines are absent:\n"
              "    n7\n"
              "\n"
              "The Resource Manager is defined on rm1.\n"
              "\n"
              "\n"
              "\n"
              "The Region Manager for r1 is defined on h1.\n"
              "The Region Manager for r2 is defined on h3 but is unusable.\n"
              "There is no Region Manager serving r2.\n"
              "The Region Manager for r3 is defined on h4 but is unusable.\n"
              "Alternate Region Manager is serving from h5.\n"
              "The Region Manager for r4 is defined on  but is unusable.\n"
              "There is no Region Manager serving r4.\n"
              "\n");
    std::free(activeResd);
    activeResd = nullptr;
}

TEST_F(Records, TheStandbyLineAndClampedCounts) {
    ResourceManager = "rm1";
    std::free(activeResd);
    activeResd = strdup("rm1");
    init_default_cluster_disp_recs();
    CLUSTER_STATUS_SHORT s{};
    s.total_machine = 10;
    // Active machines are the total less the absent ones, 10 - 2 = 8.
    s.absent_machine = 2;
    s.schedd_avail = -3;
    s.startd_standby = 1;
    DisplayClusterShortText(s);
    const std::string out = printed();
    EXPECT_TRUE(has(out, "Active            8/10\n")) << out;
    EXPECT_TRUE(has(out, "Schedd            0/0  ")) << out;
    EXPECT_TRUE(has(out, "\nTotal Computing nodes in Standby (S3) state    1 machines\n\n")) << out;
    // Without the restart the first text, which has the Standby line, would still be searched.
    restartOutput();
    s.startd_standby = 0;
    DisplayClusterShortText(s);
    EXPECT_FALSE(has(printed(), "Standby")) << printed();
    std::free(activeResd);
    activeResd = nullptr;
}

TEST_F(Records, SupernodeCountsAndNumbersOutsideTheTables) {
    CountSuperNode(3, "Idle");
    CountSuperNode(3, "Running");
    CountSuperNode(7, "Down");
    // Neither -1 nor 512 adds a row to the table printed below.
    CountSuperNode(-1, "Idle");
    CountSuperNode(512, "Idle");
    // The third number selects the entry in across_table[2]. A negative number is not counted, and
    // must not end up in entry 0.
    CountAcrossSuper(-1, -1, 2, "Idle");
    CountAcrossSuper(6, -2, 5, "idle");
    init_default_supernode_disp_recs();
    DisplaySuperFormat(SHOW_HEADER, nullptr);
    for (SUPER_STATUS* r : super_table)
        if (r != nullptr) DisplaySuperFormat(SHOW_INFO, r);
    EXPECT_EQ(printed(),
              "Supernode            NMachs      Idle  \n"
              "supernode_003        2           1     \n"
              "supernode_007        1           0     \n");
    EXPECT_EQ(across_table[0][0], nullptr);
    // ASSERT rather than EXPECT, since the next lines dereference the entry.
    ASSERT_NE(across_table[2][2], nullptr);
    EXPECT_STREQ(across_table[2][2]->group, "sector_002");
    EXPECT_EQ(across_table[2][2]->idle_machs, 1);
    ASSERT_NE(across_table[2][5], nullptr);
    EXPECT_EQ(across_table[2][5]->idle_machs, 0);  // "idle" is not "Idle"
    // The tables are shared by the tests, so freeing must also null the entries; a stale pointer
    // would pass the null check in the print loop above.
    FreeSuperTables();
    for (SUPER_STATUS* r : super_table) EXPECT_EQ(r, nullptr);
}

TEST_F(Records, EnergyTexts) {
    ENERGY_COEFFS_STATUS coeffs;
    // Frequencies are in kHz and print in GHz, with a ceiling: 12000000 shows as 9.00. The last
    // coefficient, 6.125, lies exactly between two hundredths and prints as the even one, 6.12.
    coeffs.energy_coefficients[0] = ENERGY_COEFFICIENTS{2700000.9, 1, 2, 3, 4, 5, 6.125};
    coeffs.energy_coefficients[1] = ENERGY_COEFFICIENTS{12000000, 0, 0, 0, 0, 0, 0};
    DisplayEnergyCoeffsStatusShort(SHOW_INFO, &coeffs);
    DisplayEnergyCoeffsStatusShort(SHOW_HEADER, &coeffs);
    EXPECT_EQ(printed(),
              "Frequency: 2.70 GHz\n"
              "Coefficients: A = 1.00  B = 2.00  C = 3.00  D = 4.00  E = 5.00  F = 6.12\n"
              "\n"
              "Frequency: 9.00 GHz\n"
              "Coefficients: A = 0.00  B = 0.00  C = 0.00  D = 0.00  E = 0.00  F = 0.00\n"
              "\n"
              "\n"
              "\n");
    restartOutput();
    // The energy sums are in joules, 3600000 to the kWh, so they print as 1.00 and 2.00; the
    // threshold of 500 is in kWh already and prints unconverted.
    ENERGY_CAPPING_STATUS c{3600000.0, 7200000.0, 0, 0, 500, 0, 1};
    DisplayEnergyCappingStatusShort(SHOW_INFO, &c);
    const std::string out = printed();
    EXPECT_TRUE(has(out, "AC Energy Capping Threshold     :    500.00 kWh\nWeekly AC Energy                :    1.00 kWh\n"
                         "Total AC Energy Use             :    2.00 kWh\n"))
        << out;
    // A time of 0 prints as blank, and 1 as one second past the epoch. That text holds only in
    // UTC, which main sets through TZ.
    EXPECT_TRUE(has(out, "Cluster Start Time              :    \nCluster Reset Time              :    Thu Jan 01 00:00:01 1970\n\n"))
        << out;
}

}  // namespace
