// The listings of the real program against the resource manager's query
// daemon program: the kit's configuration has the group qi-g1 (qi-a1 with
// the schedd, qi-a2, qi-a3 which never reports), the generated group
// +qi-gen (qi-o1) and the regions zr and ar, neither served.
#include "commands/qvrstatus/tests/program/ProgramFixture.h"
#include "fwork/AllCommands.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/Peer.h"

namespace {

using qvrstatustest::has;
using qvrstatustest::Outcome;
using qvrstatustest::Program;

const char* const ClusterListing =
    "Active            2/4\n"
    "Schedd            0/1                  0 job steps\n"
    "Startd            0/3                  0 running tasks\n"
    "RegionMgr         0/2\n"
    "The Resource Manager is defined on rmqi71\n"
    "\n"
    "\n"
    "Absent:            2\n"
    "Startd:         Down    Suspend\n"
    "                   3          0\n"
    "Schedd:         Down    Drained   Draining\n"
    "                   1          0          0\n"
    "RegionMgr:      Down  Alternate\n"
    "                   2          0\n"
    "\n";

const char* const MachineHeader =
    "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n";

TEST_F(Program, TheClusterListingAndHostWordsThatChangeNothing) {
    startDaemon();
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{}, {"qi-a1"}, {"-h", "qi-a1", "qi-o1"}, {"-L", "cluster"}}) {
        SCOPED_TRACE(words.empty() ? std::string("(none)") : words.front());
        const Outcome r = run(words);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, ClusterListing);
    }
}

TEST_F(Program, TheLongClusterListingNamesUnavailableAndAbsentMachinesAndRegions) {
    startDaemon();
    const Outcome r = run({"-l"});
    EXPECT_EQ(r.rc, 0);
    // qiclient: the daemon's table holds the node its credentials came from.
    EXPECT_EQ(r.out,
              "Name                      schedd   startd\n"
              "qi-a1                     Down     Down     \n"
              "qi-a2                     NC       Down     \n"
              "qi-o1                     NC       Down     \n"
              "\n"
              "2 machines are absent:\n"
              "    qi-a3\n"
              "    qiclient\n"
              "\n"
              "The Resource Manager is defined on rmqi71.\n"
              "\n"
              "\n"
              "\n"
              "The Region Manager for zr is defined on qi-a1 but is unusable.\n"
              "There is no Region Manager serving zr.\n"
              "The Region Manager for ar is defined on qi-a2 but is unusable.\n"
              "There is no Region Manager serving ar.\n"
              "\n");
}

TEST_F(Program, TheMachineTableInOrderWithItsSummary) {
    startDaemon();
    const std::string a2 = "qi-a2                     Down      0   0 Down   0.00     0                    \n";
    const std::string rows = "qi-a1                     Down      0   0 Down   0.00     0                    \n" + a2 +
                             "qi-o1                     Down      0   0 Down   0.00     0                    \n";
    const Outcome r = run({"-L", "machine"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, MachineHeader + rows +
                         "\n"
                         "Unknown Arch                3 machines      0  jobs      0  running tasks\n"
                         "Total Machines              3 machines      0  jobs      0  running tasks\n"
                         "\n"
                         "The Resource Manager is defined on rmqi71\n"
                         "\n"
                         "The following machine is absent\n"
                         "qi-a3\n"
                         "\n");

    // A host list: its machines and no summary.
    const Outcome one = run({"-L", "machine", "-h", "qi-a2"});
    EXPECT_EQ(one.rc, 0);
    EXPECT_EQ(one.out, MachineHeader + a2);

    // A topology group no machine is in: the three titles and nothing else.
    const Outcome topo = run({"-T", "supernode_007"});
    EXPECT_EQ(topo.rc, 0);
    EXPECT_EQ(topo.out, "Name                      Startd Supenode\n");
}

// The reported machines with fixed startd values (the daemon's "machines"
// scenario): qi-a1 x86_64/Linux Idle, qi-a2 ppc64/AIX Running two tasks,
// qi-o1 x86_64/Linux draining with none; supernodes 3, 3 and 7.
TEST_F(Program, MachinesWithValuesSortedSummedAndCountedBySupernode) {
    startDaemon("machines");
    const Outcome r = run({"-L", "machine"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(MachineHeader) +
                         "qi-a2                     Down      0   0 Run    123.5   30 ppc64     AIX      \n"
                         "qi-a1                     Down      0   0 Idle   1.50  9999 x86_64    Linux    \n"
                         "qi-o1                     Down      0   0 Drned  0.25     0 x86_64    Linux    \n"
                         "\n"
                         "x86_64/Linux                2 machines      0  jobs      0  running tasks\n"
                         "ppc64/AIX                   1 machines      0  jobs      2  running tasks\n"
                         "Total Machines              3 machines      0  jobs      2  running tasks\n"
                         "\n"
                         "The Resource Manager is defined on rmqi71\n"
                         "\n"
                         "The following machine is absent\n"
                         "qi-a3\n"
                         "\n");

    const Outcome raw = run({"-r", "%n", "%sts", "%l", "%i", "%a", "%o"});
    EXPECT_EQ(raw.out, "qi-a2!Running!123.46!30!ppc64!AIX\nqi-a1!Idle!1.50!9999!x86_64!Linux\nqi-o1!Drained!0.25!0!x86_64!Linux\n");

    // A topology group: Name, Startd and Supernode in the answer's order, no summary.
    const Outcome topo = run({"-T", "supernode_003"});
    EXPECT_EQ(topo.out,
              "Name                      Startd Supenode\n"
              "qi-a1                     Idle          3\n"
              "qi-a2                     Run           3\n");
    const Outcome sector = run({"-T", "sector_002"});
    EXPECT_EQ(sector.out, "Name                      Startd Supenode\nqi-a2                     Run           3\n");

    EXPECT_EQ(run({"-L", "super"}).out,
              "Supernode            NMachs      Idle  \n"
              "supernode_003        2           1     \n"
              "supernode_007        1           0     \n");
    EXPECT_EQ(run({"-L", "across_super"}).out,
              "SuperSegment         NMachs      Idle  \n"
              "ShuffleExSegment     NMachs      Idle  \n"
              "Sector               NMachs      Idle  \n"
              "sector_002           1           0     \n");

    const Outcome cluster = run({});
    EXPECT_TRUE(has(cluster.out, "Startd            3/3                  2 running tasks\n")) << cluster.out;

    // The long listing keeps the answer's order.
    const Outcome l = run({"-L", "machine", "-l"});
    EXPECT_EQ(l.rc, 0);
    const std::string sep(79, '=');
    const std::string head = sep + "\nName                = qi-a1\nMachine             = qi-a1\nMachine Group       = \n";
    EXPECT_EQ(l.out.substr(0, head.size()), head);
    for (const char* line : {"Arch                = x86_64\nOpSys               = Linux\n",
                             "KeyboardIdle        = 9999\n", "LoadAvg             = 123.456000\n",
                             "State               = Drained\n", "State               = Running\n",
                             "LargePageSize       = undefined\n"})
        EXPECT_TRUE(has(l.out, line)) << line << l.out;
    EXPECT_LT(l.out.find("Name                = qi-a2"), l.out.find("Name                = qi-o1"));
}

TEST_F(Program, ASubmitOnlyMachineIsListedAsSuchAndNotAbsent) {
    configure(std::string("RESOURCE_MGR_HOST = ") + qikit::DaemonNode + "\n",
              std::string(qikit::admin()) + "qi-s1: type = machine\n  submit_only = true\n");
    startDaemon();
    const Outcome r = run({"-L", "machine"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(has(r.out,
                    "The Resource Manager is defined on rmqi71\n"
                    "\n"
                    "The following machine is marked SUBMIT_ONLY\n"
                    "qi-s1\n"
                    "\n"
                    "The following machine is absent\n"
                    "qi-a3\n"
                    "\n"))
        << r.out;
}

TEST_F(Program, UserFormatsAndTheEmptyResourceAndMcmListings) {
    startDaemon();
    const Outcome f = run({"-f", "%n", "%sca", "%l", "%inq"});
    EXPECT_EQ(f.rc, 0);
    EXPECT_TRUE(has(f.out,
                    "Name                      ScA  LdAvg   InQ    \n"
                    "qi-a1                     0    0.00    0      \n"))
        << f.out;
    EXPECT_TRUE(has(f.out, "Total Machines              3 machines")) << f.out;

    const Outcome raw = run({"-r", "%n", "%inq", "%sts"});
    EXPECT_EQ(raw.rc, 0);
    EXPECT_EQ(raw.out, "qi-a1!0!Down\nqi-a2!0!Down\nqi-o1!0!Down\n");

    const Outcome res = run({"-R"});
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(res.out,
              "qvrstatus: No machine in the list of specified machine(s) is configured to use consumable resources.\n");
    const Outcome mcm = run({"-M"});
    EXPECT_EQ(mcm.rc, 0);
    EXPECT_EQ(mcm.out, "qvrstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
}

TEST_F(Program, AdaptersOfMachinesThatReportNone) {
    startDaemon();
    const std::string sep(79, '=');
    const Outcome r = run({"-a"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, sep + "\nqi-a1\nNo adapters are available.\n\n" + sep + "\nqi-a2\nNo adapters are available.\n\n" +
                         sep + "\nqi-o1\nNo adapters are available.\n\n");
}

TEST_F(Program, MachineGroupsWithTheOthersRowOnlyWithoutHosts) {
    startDaemon();
    const std::string header = "GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n";
    const std::string group = "qi-g1                          0/1      0      0           0/2      0      3     \n";
    const Outcome all = run({"-L", "machine_group"});
    EXPECT_EQ(all.rc, 0);
    EXPECT_EQ(all.out, header + group + "OTHERS                         0/0      0      0           0/1      0      1     \n");

    const Outcome hosts = run({"qi-a1", "-L", "machine_group"});
    EXPECT_EQ(hosts.rc, 0);
    EXPECT_EQ(hosts.out, header + group);

    const Outcome longForm = run({"-L", "machine_group", "-l"});
    EXPECT_EQ(longForm.rc, 0);
    EXPECT_FALSE(has(longForm.out, "OTHERS")) << longForm.out;
    EXPECT_TRUE(has(longForm.out,
                    "Name                = qi-g1\n"
                    "Machine List        = qi-a1 qi-a2 qi-a3\n"
                    "Number of Machines  = 3\n"))
        << longForm.out;
    EXPECT_TRUE(has(longForm.out, "Explicitly Defined  = qi-a1 qi-a2 qi-a3 \n")) << longForm.out;
    EXPECT_TRUE(has(longForm.out, "State               = Down(2) \n")) << longForm.out;
    EXPECT_TRUE(has(longForm.out, "ScheddState         = Down(1) \n")) << longForm.out;
}

TEST_F(Program, OnlyUngroupedMachinesGiveTheHeaderAndTheOthersRow) {
    configure(std::string("RESOURCE_MGR_HOST = ") + qikit::DaemonNode + "\n",
              "+qi-gen: type = machine_group\nqi-o1: type = machine\n  machine_group = +qi-gen\n");
    startDaemon("machines");
    const Outcome r = run({"-L", "machine_group"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out,
              "GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n"
              "OTHERS                         0/0      0      0           1/1      0      1     \n");
    // The long form sends no ungrouped-machines query: nothing to report.
    const Outcome l = run({"-L", "machine_group", "-l"});
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.out, "qvrstatus: There is currently no machine status to report.\n");
}

TEST_F(Program, RegionsSupernodesAndEnergyWithoutData) {
    startDaemon();
    const Outcome regions = run({"-d"});
    EXPECT_EQ(regions.rc, 0);
    EXPECT_EQ(regions.out, "zr: \nar: \n");

    const std::string super = "Supernode            NMachs      Idle  \n";
    EXPECT_EQ(run({"-L", "super"}).out, super);
    for (const char* level : {"super", "SUPER", "sUpEr"}) {
        const Outcome r = run({}, {std::string("QUARV_STATUS_LEVEL=") + level});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, super) << level;
    }
    EXPECT_EQ(run({"-L", "across_super"}).out,
              "SuperSegment         NMachs      Idle  \n"
              "ShuffleExSegment     NMachs      Idle  \n"
              "Sector               NMachs      Idle  \n");

    // Energy awareness is off: the resource manager answers no cluster.
    for (const char* option : {"-e", "-p"}) {
        const Outcome r = run({option});
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "qvrstatus: There is currently no machine status to report.\n") << option;
    }
}

TEST_F(Program, TheEnergyListingsWithEnergyAwarenessAndCappingOn) {
    startDaemon("energy");
    const Outcome capping = run({"-p"});
    EXPECT_EQ(capping.rc, 0);
    EXPECT_EQ(capping.out,
              "AC Energy Capping Threshold     :    3.00 kWh\n"
              "Weekly AC Energy                :    0.00 kWh\n"
              "Total AC Energy Use             :    0.00 kWh\n"
              "Non-Compute Nodes AC Energy     :    0.00 kWh\n"
              "Non-Compute Nodes AC Energy Accu:    0.28 kWh\n"
              "Cluster Start Time              :    Thu Jan 01 00:16:40 1970\n"
              "Cluster Reset Time              :    Thu Jan 01 00:01:17 1970\n"
              "\n"
              "\n");
    // The coefficient records carry no readable set: the listing is empty.
    const Outcome coefficients = run({"-e", "-W"});
    EXPECT_EQ(coefficients.rc, 0);
    EXPECT_EQ(coefficients.out, "\n\n");
}

TEST_F(Program, ACLusterWithoutRegions) {
    configure(std::string("RESOURCE_MGR_HOST = ") + qikit::DaemonNode + "\n",
              "qi-a1: type = machine\n  schedd_runs_here = true\n");
    startDaemon("none");
    const Outcome r = run({"-d"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "qvrstatus: There is currently no region status to report.\n");
}

TEST_F(Program, AStoppedResourceManagerIs2512_301ForEveryQuery) {
    const std::string failed =
        "qvrstatus: 2512-301 An error occurred while receiving data from the Quarv_resource_mgr daemon on host "
        "rmqi71.\n";
    // Cluster (its region query first), machines, groups (the ungrouped
    // machines' query first), the groups' long form, regions.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"-L", "machine"}, {"-L", "machine_group"}, {"-L", "machine_group", "-l"}, {"-d"}}) {
        SCOPED_TRACE(words.empty() ? std::string("(none)") : words.back());
        const Outcome r = run(words);
        EXPECT_EQ(r.rc, 1);
        EXPECT_TRUE(r.out.size() >= failed.size() && r.out.compare(r.out.size() - failed.size(), failed.size(),
                                                                     failed) == 0)
            << r.out;
        EXPECT_FALSE(has(r.out, "Name ")) << r.out;
    }
}

TEST_F(Program, AnAlternateResourceManagerServesWhileTheFirstIsDown) {
    // The first of the list has an address where nothing listens.
    write("hosts", std::string(qikit::DaemonAddress) + " " + qikit::DaemonNode + "\n127.0.0.72 rmdown\n127.0.0.1 " +
                       qikit::ClientNode + "\n");
    configure(std::string("RESOURCE_MGR_LIST = rmdown ") + qikit::DaemonNode + "\n", qikit::admin());
    startDaemon();
    const Outcome cluster = run({});
    EXPECT_EQ(cluster.rc, 0);
    EXPECT_TRUE(has(cluster.out,
                    "The Resource Manager is defined on rmdown, but is unusable\n"
                    "Alternate Resource Manager is serving from rmqi71\n\n\nAbsent:"))
        << cluster.out;
    const Outcome machines = run({"-L", "machine"});
    EXPECT_EQ(machines.rc, 0);
    EXPECT_TRUE(has(machines.out,
                    "The Resource Manager is defined on rmdown, but is unusable\n"
                    "Alternate Resource Manager is serving from rmqi71\n\n"))
        << machines.out;
    EXPECT_TRUE(has(machines.out, "The following machine is absent\nqi-a3\n")) << machines.out;
}

// A peer plays the resource manager and answers what cannot be decoded: the
// interface's explanation, exit 1, and no line of the listing.
TEST_F(Program, AnUndecodableAnswerIsExplainedAndListsNothing) {
    Peer peer;
    ASSERT_EQ(peer.listenTcp(qikit::DaemonAddress, port_), port_);
    peer.on(QueryMachinesCmd, [](Exchange& x) { x.reply(Outgoing::record().putInt(0).putInt(3)); });
    const Outcome r = run({"-L", "machine"});
    peer.stop();
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(r.out, "is not valid")) << r.out;
    EXPECT_TRUE(has(r.out, "cut short")) << r.out;
    EXPECT_FALSE(has(r.out, "Name ")) << r.out;
    EXPECT_FALSE(has(r.out, "2512-301")) << r.out;
}

// One that accepts and never answers: the same 2512-301 after the
// interface's time-out (2 s here), for each query of the listings.
TEST_F(Program, AResourceManagerThatNeverAnswersIs2512_301AfterTheTimeOut) {
    configure(std::string("RESOURCE_MGR_HOST = ") + qikit::DaemonNode + "\nAPI_QUERY_TIMEOUT = 2\n", qikit::admin());
    Peer peer;
    ASSERT_EQ(peer.listenTcp(qikit::DaemonAddress, port_), port_);
    for (int command : {QueryClustersCmd, QueryMachinesCmd, QueryMachineGroupCmd, QueryRegionsCmd})
        peer.on(command, [](Exchange& x) { x.nextRecord(); });
    const std::string failed =
        "qvrstatus: 2512-301 An error occurred while receiving data from the Quarv_resource_mgr daemon on host "
        "rmqi71.\n";
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{}, {"-L", "machine"}, {"-L", "machine_group"}, {"-d"}}) {
        SCOPED_TRACE(words.empty() ? std::string("(none)") : words.back());
        const Outcome r = run(words);
        EXPECT_EQ(r.rc, 1);
        EXPECT_TRUE(r.out.size() >= failed.size() &&
                    r.out.compare(r.out.size() - failed.size(), failed.size(), failed) == 0)
            << r.out;
        EXPECT_FALSE(has(r.out, "Name ")) << r.out;
    }
    peer.stop();
}

TEST_F(Program, NoResourceManagerConfigured) {
    configure("", qikit::admin());
    const Outcome r = run({});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvrstatus: The resource manager is not defined in the Quarvel configuration file.\n");
}

}  // namespace
