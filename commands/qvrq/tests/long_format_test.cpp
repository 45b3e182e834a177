// The long block, its text builders and the hierarchical host display; the
// formatted and raw listings and their category words; the catalog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ListingFixture.h"
#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrq/QvrqMessages.h"
#include "job/HierarchicalCommunique.h"
#include "job/QvClusterAttribute.h"
#include "job/QvNetworkUsage.h"

namespace {

using qvrqtest::Listing;

// A plain substring test: pass a line with its leading blanks and its newline to pin down the
// whole layout.
bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(QvrqMessages, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    // An unset variable fails the test instead of skipping it, and the assertion stops before the
    // null path is used.
    ASSERT_NE(path, nullptr) << "the test runs with QV_CATALOG naming the built catalog";
    cmdtest::expectCatalogHolds(path, QvrqMsg::All);
    cmdtest::expectCatalogHolds(path, QvrqMsg::Main::All);
}

// With a fan-out of 2, m0 has the children m1 and m2, m1 has m3 and m5, and m2 has m4 and m6.
// Siblings are thus 1 apart on the first level and 2 apart on the next, and each subtree is
// printed completely before the next sibling.
TEST_F(Listing, HierarchicalDisplayWalksTheTreeInPreorder) {
    for (int i = 0; i < 7; ++i) {
        step_all_machines.push_back(std::make_unique<QVQ_MACH>());
        std::string name = "m";
        name += std::to_string(i);
        step_all_machines.back()->name = name;
        // One host has a differing status word to show that SOME_RUNNING is printed as RUNNING.
        step_all_machines.back()->status = i == 3 ? "SOME_RUNNING" : "RUNNING";
    }
    hic_fan_out = 2;
    DisplayStepHTreePreorder(0, 0, 1, "east");
    // The machine list is shared state that the fixture doesn't reset, so it has to be emptied
    // before another test uses it.
    step_all_machines.clear();
    EXPECT_EQ(printed(),
              "\nJob Step Status on Allocated Hosts, from cluster east\n"
              "    m0:RUNNING\n    m1:RUNNING\n    m3:RUNNING\n    m5:RUNNING\n"
              "    m2:RUNNING\n    m4:RUNNING\n    m6:RUNNING\n");
}

TEST_F(Listing, HierarchyOfClustersNamesThoseWithoutHosts) {
    QVQ_STEP s;
    // A step fan-out of 0 makes the display take the global one, which is why hic_fan_out is
    // expected to be 3 below.
    s.fan_out = 0;
    const int saved = HierarchicalCommunique::global_fanout.load();
    HierarchicalCommunique::global_fanout = 3;
    QvClusterAttribute* east = new QvClusterAttribute();
    QvClusterAttribute* west = new QvClusterAttribute();
    QvClusterAttribute* north = new QvClusterAttribute();
    // The test holds its own reference to each attribute, so they survive the display call and are
    // given up by the rel_ref loop.
    for (QvClusterAttribute* a : {east, west, north}) a->get_ref("test");
    QvClusterAttribute::MachineSet::cursor_t c = nullptr;
    east->machines().insert_last(*QvMachine::get_machine("hier-e1"), c);
    // The cursor still points at hier-e1 here, so only that host gets a state. hier-e2 keeps its
    // initial one and is expected as IDLE.
    east->machines().attribute(c)->state(Status::STATE_RUNNING);
    east->machines().insert_last(*QvMachine::get_machine("hier-e2"), c);
    DisplayStepHierarchy(&s, {{"east", east}, {"west", west}, {"north", north}});
    EXPECT_EQ(hic_fan_out, 3);
    for (QvClusterAttribute* a : {east, west, north}) a->rel_ref("test");
    // Put back because the global outlives this test and would change the fan-out seen by others
    // in the same process.
    HierarchicalCommunique::global_fanout = saved;
    EXPECT_EQ(printed(),
              std::string(80, '-') + "\n" +
                  "\nJob Step Status on Allocated Hosts, from cluster east\n    hier-e1:RUNNING\n    hier-e2:IDLE\n"
                  "\nNo hosts received from the following clusters: west, north\n");
}

TEST_F(Listing, NetworkUsagesEachOnTheirOwnLine) {
    Job* j = job(1, {Step::STATE_RUNNING});
    Step* s = step(j, 0);
    // The values cover both subsystems, a protocol list that itself contains a comma, and the
    // largest unsigned 64-bit id, which would come out as -1 if it were printed as signed.
    const struct {
        uint64_t id;
        int instances;
        const char* protocol;
        QvNetworkUsage::_subsystem sub;
        int windows, memory, imm, groups;
    } usages[] = {{1001, 2, "MPI", QvNetworkUsage::US, 4, 65536, 1, 0},
                  {1002, 1, "LAPI", QvNetworkUsage::IP, 0, 0, 0, 2},
                  {18446744073709551615ULL, 3, "MPI,LAPI", QvNetworkUsage::US, 8, 1024, 2, 1}};
    for (const auto& u : usages) {
        QvNetworkUsage* n = new QvNetworkUsage();
        n->setNetworkId(u.id);
        n->setInstances(u.instances);
        n->setProtocols(u.protocol);
        n->setSubsystem(u.sub);
        n->setNumberOfWindows(u.windows);
        n->setAdapterMemory(u.memory);
        n->immediateSendBuffers(u.imm);
        n->collectiveGroups(u.groups);
        s->addNetworkUsage(n);
    }
    // Starts with old text to show that the formatter replaces the string and doesn't append to
    // it.
    std::string text = "old";
    FormatNetworkUsage(s, text);
    // 21 is the width of a label in the long block, 19 characters plus the colon and blank, so
    // further usages line up under the first value.
    const std::string pad(21, ' ');
    EXPECT_EQ(text, "1001(2,MPI,US,4,65536,1,0,),\n" + pad + "1002(1,LAPI,IP,0,0,0,2,),\n" + pad +
                        "18446744073709551615(3,MPI,LAPI,US,8,1024,2,1,),\n");
    // Reuses the filled string: a step without network usages must leave it empty, not untouched.
    FormatNetworkUsage(step(job(2, {Step::STATE_IDLE}), 0), text);
    EXPECT_EQ(text, "");
}

TEST_F(Listing, AdapterRequirementListIsCutWithAnEllipsis) {
    std::vector<std::unique_ptr<QVQ_ADAPTER_REQ>> list;
    EXPECT_EQ(FormatAdapterReqList(list), "");
    // Sets just the name, protocol and instance count; the US, shared and LOW in the expected text
    // come from the structure's defaults.
    auto add = [&list](const std::string& name) {
        auto r = std::make_unique<QVQ_ADAPTER_REQ>();
        r->name = name;
        r->comm = "MPI";
        r->instances = 1;
        list.push_back(std::move(r));
    };
    add("sn0");
    add("sn1");
    EXPECT_EQ(FormatAdapterReqList(list),
              "(sn0,MPI,US,shared,LOW,instances=1),(sn1,MPI,US,shared,LOW,instances=1)");
    list.clear();
    // 1,018 characters stay whole; 1,019 and more are cut.
    const std::string frame = "(,MPI,US,shared,LOW,instances=1)";
    // The frame is the text of an entry with an empty name, 32 characters long. A name of 986
    // therefore gives exactly 1,018.
    add(std::string(1018 - frame.size(), 'a'));
    EXPECT_EQ(FormatAdapterReqList(list).size(), 1018u);
    list[0]->name += 'a';
    const std::string whole = "(" + list[0]->name + frame.substr(1);
    // At 1,019 characters nothing is lost yet, but the ending is added all the same, so the result
    // is 1,023 long and longer than the full text.
    EXPECT_EQ(FormatAdapterReqList(list), whole.substr(0, 1019) + "...)");
    for (int i = 0; i < 500; ++i) add("sn" + std::to_string(i));
    const std::string cut = FormatAdapterReqList(list);
    // The length no longer depends on the number of entries: 1,019 characters are kept and the 4
    // of "...)" follow.
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_EQ(cut.substr(1019), "...)");
}

TEST_F(Listing, TaskInstanceTextCutsLongMachineNames) {
    // The domain is dropped from the machine name, a missing machine prints the word null, and an
    // empty name prints nothing before the colon.
    const struct {
        const char* machine;  // null: none
        const char* text;
    } cases[] = {
        {"node1.example.com", "node1:7:,0-1"},
        {nullptr, "null:7:,0-1"},
        {"", ":7:,0-1"},
    };
    for (const auto& c : cases) {
        QVQ_TASK_INST ti;
        ti.id = 7;
        ti.task_cpu = {"0-1"};
        if (c.machine != nullptr) {
            ti.machine = std::make_unique<QVQ_MACH>();
            ti.machine->name = c.machine;
        }
        EXPECT_EQ(FormatTaskInstance(&ti), c.text);
    }
    // The limit applies to the name without its domain. 48 characters stay whole even though
    // ".dom" makes the full name 52; from 49 on, 47 characters and a "-" remain, again 48 in all.
    for (size_t len : {47u, 48u, 49u, 10240u}) {
        QVQ_TASK_INST ti;
        ti.machine = std::make_unique<QVQ_MACH>();
        ti.machine->name = std::string(len, 'm') + ".dom";
        const std::string name = len > 48 ? std::string(47, 'm') + "-" : std::string(len, 'm');
        // The id was never set and there are no cpus, so the text is the name, the default id 0
        // and a closing colon without a cpu list.
        EXPECT_EQ(FormatTaskInstance(&ti), name + ":0:") << len;
    }
}

TEST_F(Listing, EnergyLinesShowTimeAsClockAndSeconds) {
    QVQ_STEP s;
    s.power_policy_tag = "tagA";
    // The inputs show the units: 2,500,000 kHz is 2.50 GHz, and 7,200,000 joules divided by
    // 3,600,000 is 2 kWh. The time of 3,725 seconds is 1 hour, 2 minutes and 5 seconds.
    s.power_cpu_freq = 2500000;
    s.estimated_power = 7200000;
    s.estimated_time = 3725;
    display_step_etag_info(&s);
    EXPECT_EQ(printed(),
              "  Energy Policy Tag: tagA\n      CPU Frequency: 2.50 GHz\nEst. Power Consumed: 2.000000 kWh\n"
              "Est. Execution Time: 01:02:05 (3725 seconds)\n");
    QVQ_STEP none;
    display_step_etag_info(&none);
    // The output still holds the first block, hence the search for a part. Unset values leave
    // their labels bare, and only the policy tag keeps the blank after its colon.
    EXPECT_TRUE(has(printed(), "  Energy Policy Tag: \n      CPU Frequency:\nEst. Power Consumed:\nEst. Execution Time:\n"));
}

TEST_F(Listing, LongBlockOfASerialStep) {
    Job* j = job(1, {Step::STATE_RUNNING}, "n1.example.com", "s1.example.com");
    Step* s = step(j, 0);
    addMachine(s, "long-host.example.com");
    Node* n = new Node();
    Task* t = new Task(Task::MASTER);
    t->executable = "/bin/work";
    t->arguments = "-x 1";
    // 1024 * 1024 * 512 bytes are expected back as "512 mb"; the cpu count is printed without a
    // unit.
    t->addResourceReq("ConsumableMemory", 1024LL * 1024 * 512);
    t->addResourceReq("ConsumableCpus", 2);
    n->addTask(t);
    s->addNode(n);
    s->stepVars().notification = StepVars::NOTIFY_REF;
    // The checkpoint file is an absolute path, so the directory must not be put in front of it.
    s->stepVars().ckptDir = "/ckpt/";
    s->stepVars().ckptFile = "/abs/file";
    s->stepVars().wallClockLimit.hard = 3725;
    // A soft limit of -1 is not printed as such: the block is expected to show the hard limit's
    // 3,725 seconds on both lines.
    s->stepVars().wallClockLimit.soft = -1;
    auto r = Create_QVQ_JOB(j, 0);
    DisplayStepLong(SHOW_INFO, r->step[0].get(), QRY_REGULAR, j);
    // The queue time of 1700000000 is 22:13:20 on November 14, 2023 in UTC, so the expected date
    // holds when the test runs in that time zone.
    const std::string out = printed();
    for (const char* line : {
             "=============== Job Step n1.example.com.1.0@s1.example.com ===============\n",
             "        Job Step Id: n1.example.com.1.0@s1.example.com\n",
             "           Job Name: job1\n",
             "         Queue Date: Tue Nov 14 22:13:20 2023\n",
             "             Status: Running\n",
             "    Completion Date: \n",
             "      Notifications: \n",
             "    Checkpoint File: /abs/file\n",
             "                Cmd: /bin/work\n",
             "               Args: -x 1\n",
             "     Step Resources: ConsumableMemory(512 mb) ConsumableCpus(2)\n",
             "          Step Type: Serial\n",
             "     Min Processors: \n",
             "     Allocated Host: long-host.example.com\n",
             "         Node Usage: shared\n",
             "Wall Clk Hard Limit: 01:02:05 (3725 seconds)\n",
             "Wall Clk Soft Limit: 01:02:05 (3725 seconds)\n",
             "     Cpu Hard Limit: \n",
             "       Scheduler ID: sched-1\n",
         })
        EXPECT_TRUE(has(out, line)) << line;
    // A serial step gets neither the node section nor the dashed lines around it, although it has
    // a node with a task.
    EXPECT_FALSE(has(out, "Node\n----\n"));
    EXPECT_FALSE(has(out, std::string(80, '-')));
}

TEST_F(Listing, RunningParallelStepHasANodeSectionAndAnIdleOneNone) {
    for (Step::state_code st : {Step::STATE_RUNNING, Step::STATE_IDLE}) {
        Job* j = job(2, {st}, "n1", "s1");
        Step* s = step(j, 0);
        // Parallel mode is what separates this step from the serial one above; both passes of the
        // loop set up the same nodes, so the state alone decides about the section.
        s->mode(Step::PARALLEL);
        for (const char* name : {"pn-a", "pn-b"}) {
            Node* n = new Node();
            n->name(name);
            UiLink<QvMachine>* link = nullptr;
            NodeMachineUsage* u = n->addMachine(*QvMachine::get_machine((std::string(name) + "-m.dom").c_str()), link);
            CpuUsage* cpu = new CpuUsage();
            cpu->addCpu(4);
            u->cpuUsages({cpu});
            Task* master = new Task(Task::MASTER);
            master->executable = "/bin/master";
            TaskInstance* ti = new TaskInstance(0);
            ti->machineName((std::string(name) + "-m.dom").c_str());
            ti->cpuUsage().addCpu(4);
            master->addInstance(ti);
            n->addTask(master);
            // A second task without instances, which must still be listed, with a count of 0 and
            // an empty instance line.
            n->addTask(new Task(Task::OTHER));
            s->addNode(n);
        }
        auto r = Create_QVQ_JOB(j, 0);
        DisplayStepLong(SHOW_INFO, r->step[0].get(), QRY_REGULAR, j);
    }
    const std::string out = printed();
    const std::string sep = std::string(80, '-') + "\n";
    // The allocated host keeps its domain while the task instance shows the short name; both end
    // with cpu 4. The master task has a heading of its own, and the other task has no executable
    // lines.
    const std::string node = "Node\n----\n\n   Name            : pn-a\n   Requirements    : \n   Preferences     : \n"
                             "   Node minimum    : 1\n   Node maximum    : 1\n   Node actual     : 1\n"
                             "   Allocated Hosts : pn-a-m.dom::,4\n\n   Master Task\n   -----------\n\n"
                             "      Executable   : /bin/master\n      Exec Args    : \n      Num Task Inst: 1\n"
                             "      Task Instance: pn-a-m:0:,4\n\n   Task\n   ----\n\n      Num Task Inst: 0\n"
                             "      Task Instance: \n";
    const size_t first = out.find(sep);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.substr(first + sep.size(), node.size()), node);
    // The second node follows directly on the last line of the first, without a blank line between
    // them.
    EXPECT_TRUE(has(out, "      Task Instance: \nNode\n----\n\n   Name            : pn-b\n"));
    // The running block opens and closes its section; the idle one has none.
    const size_t close = out.find(sep, first + sep.size());
    ASSERT_NE(close, std::string::npos);
    // Two dashed lines in the output of both steps together: the running block uses both, so the
    // idle one can't have printed any.
    EXPECT_EQ(out.find(sep, close + sep.size()), std::string::npos);
    EXPECT_TRUE(has(out.substr(close), "             Status: Idle\n"));
}

TEST_F(Listing, MediumBlockHasNoNodeSectionAndAnEmptyHost) {
    Job* j = job(3, {Step::STATE_RUNNING}, "n1", "s1");
    addMachine(step(j, 0), "med-host");
    // Passes 1 where the long blocks pass 0. The step has the machine med-host, yet its host line
    // is expected to stay empty.
    auto r = Create_QVQ_JOB(j, 1);
    DisplayStepLong(SHOW_INFO, r->step[0].get(), QRY_REGULAR, j);
    EXPECT_TRUE(has(printed(), "     Allocated Host: \n"));
}

TEST_F(Listing, FormatWordsAreCheckedAndTheListNeverOverflows) {
    struct Case {
        std::vector<std::string> words;
        int result;
        std::vector<int> codes;
        std::string messages;
    };
    // A repeated word yields -1 but is still stored, and so is an unknown one, as code -1. The
    // list ends at the first word without a leading "%", so "id" alone gives an empty list and
    // success, whereas no words at all give -1 without a message.
    const std::string dup = "qvrq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
    const std::string bad = "qvrq: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
    const Case cases[] = {
        {{"%id", "%h"}, 0, {QRY_STEP_ID, QRY_HOST_NAME}, ""},
        {{"%st", "%o", "%st"}, -1, {QRY_STATUS, QRY_OWNER, QRY_STATUS}, dup},
        {{"%Xu"}, -1, {-1}, bad},
        {{"id"}, 0, {}, ""},
        {{}, -1, {}, ""},
        {{"%jn", "-l"}, 0, {QRY_JOB_NAME}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? std::string("none") : c.words[0]);
        // The output file grows from case to case, so the length before the call marks where this
        // case's messages begin.
        const size_t before = printed().size();
        std::vector<std::string> copy(c.words);
        std::vector<char*> argv;
        for (std::string& w : copy) argv.push_back(w.data());
        argv.push_back(nullptr);
        char** pos = argv.data();
        int list[FormatListMax] = {};
        // A value the function could not return as a size, so a size that is never written shows
        // up.
        int size = -5;
        EXPECT_EQ(GetUserFormatList(&pos, list, &size), c.result);
        EXPECT_EQ(std::vector<int>(list, list + size), c.codes);
        EXPECT_EQ(printed().substr(before), c.messages);
    }
    // 40 words, repeats and unknown ones among them: 32 are kept, nothing
    // past the list is touched.
    std::vector<std::string> words;
    // Indexes divisible by 3 give the unknown word: 14 of them against 26 repeats of "%jn", all
    // mixed within and beyond the first 32.
    for (int i = 0; i < 40; ++i) words.push_back(i % 3 == 0 ? "%zz" : "%jn");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char** pos = argv.data();
    // The guard lies directly behind the list, so a write past the last slot would change it and
    // be seen below.
    struct {
        int list[FormatListMax];
        int guard[8];
    } room{};
    for (int& g : room.guard) g = 0x5a5a;
    int size = 0;
    EXPECT_EQ(GetUserFormatList(&pos, room.list, &size), -1);
    EXPECT_EQ(size, FormatListMax);
    for (int g : room.guard) EXPECT_EQ(g, 0x5a5a);
    // The position ends on the terminating null: the 8 words that found no room were consumed as
    // well, not left for the caller to read as other arguments.
    EXPECT_EQ(*pos, nullptr);
}

TEST_F(Listing, FormattedTableAndRawLinesOfTheCategories) {
    Job* run = job(1, {Step::STATE_RUNNING}, "n1.example.com", "s1");
    addMachine(step(run, 0), "fmt-host.example.com");
    Job* done = job(2, {Step::STATE_COMPLETED, Step::STATE_IDLE}, "n2", "s1");
    step(done, 0)->rc(1500);
    // One hour after the queue time, which gives the 23:13 next to 22:13 in the raw lines.
    step(done, 0)->completed(1700003600);
    // The idle step gets a machine too, to show that it is listed as "(alloc)" and not by the
    // host's name.
    addMachine(step(done, 1), "fmt-idle.example.com");
    Job* list[] = {run, done, nullptr};
    int f[] = {QRY_STEP_ID, QRY_HOST_NAME};
    // The table shortens host names and step ids to the part before the first dot. The completed
    // step has a row but is left out of the totals, so three rows go with 2 steps in queue.
    ASSERT_EQ(DisplayJobInfo(list, 2, f, 2, QRY_FF, QRY_REGULAR, 0), 0);
    EXPECT_EQ(printed(),
              "Step Id                  Running On              \n"
              "------------------------ ------------------------\n"
              "n1.1.0@s1                fmt-host                \n"
              "n2.2.0@s1                                        \n"
              "n2.2.1@s1                (alloc)                 \n"
              "\n2 job step(s) in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");

    restartOutput();
    // These 18 categories give 18 fields joined by "!", and a value that is missing leaves its
    // field empty so that positions stay fixed. Raw lines keep full host names and have neither
    // headings nor totals.
    int all[] = {QRY_JOB_NAME, QRY_STEP_NAME, QRY_STEP_ID,   QRY_OWNER,          QRY_STATUS,
                 QRY_QUEUE_DATE, QRY_DISPATCH_DATE, QRY_COMPLETION_DATE, QRY_HOLD_DATE, QRY_COMPLETION_CODE,
                 QRY_VIRT_IM_SIZE, QRY_JOB_TYPE, QRY_NUM_HOSTS_ALLOC, QRY_NUM_USER_WIN_ALLOC, QRY_QV_GROUP,
                 QRY_UNIX_GROUP, QRY_ACCT_NUM, QRY_HOST_NAME};
    ASSERT_EQ(DisplayJobInfo(list, 2, all, 18, QRY_RAW, QRY_REGULAR, 0), 0);
    EXPECT_EQ(printed(),
              "job1!step0!n1.example.com.1.0@s1!alice!R!11/14/2023 22:13!!!!!0!Serial!1!!!staff!!fmt-host.example.com\n"
              "job2!step0!n2.2.0@s1!alice!C!11/14/2023 22:13!!11/14/2023 23:13!!1500!0!Serial!0!!!staff!!\n"
              "job2!step1!n2.2.1@s1!alice!I!11/14/2023 22:13!!!!!0!Serial!1!!!staff!!(alloc)\n");

    restartOutput();
    // The same return code of 1500 that the raw line shows in full is held to 999 here, as its
    // column is three characters wide. The idle step has no code, so its column is blank, and the
    // job type is shortened to SER.
    int cc[] = {QRY_COMPLETION_CODE, QRY_JOB_TYPE, QRY_NUM_HOSTS_ALLOC};
    Job* one[] = {done, nullptr};
    ASSERT_EQ(DisplayJobInfo(one, 1, cc, 3, QRY_FF, QRY_REGULAR, 0), 0);
    EXPECT_TRUE(has(printed(), "CC  Type NM  \n--- ---- ----\n999 SER  0   \n    SER  1   \n")) << printed();
}

}  // namespace
