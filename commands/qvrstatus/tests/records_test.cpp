// The helpers, the machine records and the machine listings on model
// objects built in the test.
#include <cmath>

#include "commands/cmdutil/tests/CatalogCheck.h"
#include "commands/qvrstatus/QvrstatusMessages.h"
#include "commands/qvrstatus/tests/RecordsFixture.h"
#include "config/QvRunclass.h"
#include "config/QvRunpolicy.h"
#include "config/ScheddState.h"

namespace {

using qvrstatustest::Records;

// "(???)", written so that it is no trigraph.
const char* const Unknown = "(?" "?" "?)";
#define UNK "(?" "?" "?)"

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(QvrstatusMessages, CatalogHoldsEveryDefaultText) {
    const char* path = std::getenv("QV_CATALOG");
    ASSERT_NE(path, nullptr) << "the test runs with QV_CATALOG naming the built catalog";
    cmdtest::expectCatalogHolds(path, QvrstatusMsg::All);
}

TEST_F(Records, TheNumericHelpers) {
    struct {
        int a, b, p, z;
    } ints[] = {{-5, 999999, 0, -1}, {1000000, 999999, 999999, 999999}, {-5, 10, 0, -1}, {7, 10, 7, 7}, {0, 10, 0, 0}};
    for (const auto& row : ints) {
        EXPECT_EQ(p_imax(row.a, row.b), row.p) << row.a;
        EXPECT_EQ(z_imax(row.a, row.b), row.z) << row.a;
    }
    EXPECT_EQ(z_imax64(-1L, 5L), -1L);
    EXPECT_EQ(z_imax64(1L << 40, 1L << 41), 1L << 40);
    EXPECT_EQ(p_dmax(-0.5, 10.0), 0.0);
    EXPECT_TRUE(std::isnan(p_dmax(NAN, 10.0)));
    struct {
        double v;
        const char* f;
    } formats[] = {{5.0, "%.2f"}, {99.98, "%.2f"}, {99.99, "%.1f"}, {999.8, "%.1f"}, {999.9, "%.0f"}, {NAN, "%.0f"}};
    for (const auto& row : formats) EXPECT_STREQ(p_ndec(row.v), row.f) << row.v;
}

TEST_F(Records, JoiningWithAndWithoutLineBreaks) {
    Vector<string> v;
    for (const char* w : {"a", "b", "c"}) v[v.size()] = string(w);
    std::string indent = "\n";
    indent += std::string(22, ' ');
    char* plain = VectorStringToChar3(&v, 0);
    char* lines = VectorStringToChar3(&v, 1);
    EXPECT_STREQ(plain, "abc");
    EXPECT_EQ(std::string(lines), "a" + indent + "b" + indent + "c");
    std::free(plain);
    std::free(lines);
    EXPECT_EQ(VectorStringToChar3(nullptr, 1), nullptr);
    Vector<string> empty;
    char* none = VectorStringToChar3(&empty, 1);
    EXPECT_STREQ(none, "");
    std::free(none);

    // A thousand texts: the join stops before it would pass 8190 characters,
    // and says so under -D.
    Vector<string> many;
    for (int i = 0; i < 1000; ++i) many[many.size()] = string(std::string(40, static_cast<char>('a' + i % 26)).c_str());
    Cmd_Debug = 1;
    char* joined = VectorStringToChar3(&many, 1);
    const size_t piece = 40 + indent.size();
    EXPECT_EQ(std::strlen(joined), 40 + piece * ((8190 - 40) / piece));
    std::free(joined);
    EXPECT_TRUE(has(printed(), "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n"));
}

TEST_F(Records, AFillUndoesWideningAndTheSupernodeSlotNeedsTheTopologyOption) {
    resize_disp_rec(&dispRecs[DSP_STD_MACHINE_NAME], std::string(40, 'x').c_str());
    EXPECT_EQ(dispRecs[DSP_STD_MACHINE_NAME].width, 40);
    init_default_disp_recs();
    EXPECT_EQ(dispRecs[DSP_STD_MACHINE_NAME].width, 25);

    dispRecs[DSP_STD_SUPER_NODE] = DISPLAY_RECORD{};
    init_default_disp_recs();
    EXPECT_EQ(dispRecs[DSP_STD_SUPER_NODE].title, nullptr);
    T_option = 1;
    init_default_disp_recs();
    EXPECT_STREQ(dispRecs[DSP_STD_SUPER_NODE].title, "Supenode");
    EXPECT_EQ(dispRecs[DSP_STD_SUPER_NODE].width, 3);
    init_default_supernode_disp_recs();
    EXPECT_STREQ(dispRecs[DSP_SUPER_NODE_NAME].title, "Supernode");
    EXPECT_EQ(dispRecs[DSP_SUPER_NODE_NAME].title_msg_number, dispRecs[DSP_STD_SUPER_NODE].title_msg_number);

    ShortFormat_wide = 1;
    F_FORMAT_load_avg_large = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = 1;
    init_default_disp_recs();
    for (auto [slot, width] : std::vector<std::pair<DispSpecs, int>>{{DSP_STD_JOBS_INQ, 6}, {DSP_STD_JOBS_DISPATCH, 6},
                                                                     {DSP_CAT_LOAD_AVERAGE, 11}, {DSP_CAT_VIRT_MEMORY, 20},
                                                                     {DSP_CAT_REAL_MEMORY, 20}, {DSP_CAT_AVAIL_DISK, 20}})
        EXPECT_EQ(dispRecs[slot].width, width) << slot;
}

TEST_F(Records, StateWords) {
    const char* const shortWords[][2] = {
        {"Avail", "Avail"},  {"running", "Run"},  {"Busy", "Busy"},    {"SUSPEND", "Suspnd"}, {"Killed", "Kill"},
        {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"}, {"None", "None"},      {"Flush", "Flush"},
        {"Drained", "Drned"}, {"Draining", "Drning"}, {"Reserved", "Resrvd"}, {"Flushed", Unknown},
        {"Flushing", Unknown}, {"Unknown", Unknown}, {"", Unknown},
    };
    for (const auto& row : shortWords) EXPECT_STREQ(ShortenState(row[0]), row[1]) << row[0];
    EXPECT_STREQ(ShortenState(nullptr), Unknown);
    const std::pair<int, const char*> schedd[] = {
        {scheddRunning, "Avail"},   {scheddDrained, "Drained"},          {scheddDraining, "Draining"},
        {scheddFlushed, "Flushed"}, {scheddFlushing, "Flushing"},        {scheddDown, "Down"},
        {scheddShudownWhenDrained, "Unknown"}, {scheddShudownWhenFlushed, "Unknown"}, {42, "Unknown"},
    };
    for (const auto& [state, word] : schedd) EXPECT_STREQ(ScheddStateWord(state), word) << state;
}

TEST_F(Records, TheShortRecordOfAMachine) {
    struct Row {
        const char* startd;
        int running;
        const char* word;
        int avail;
    } rows[] = {
        {"Drain", 2, "Draining", 1}, {"Drain", 0, "Drained", 1}, {"drain", 0, "drain", 1},
        {"Down", 0, "Down", 0},      {"down", 0, "down", 1},     {"Idle", 0, "Idle", 1},
    };
    for (const Row& row : rows) {
        QvMachine* m = machine("m1");
        m->set_startd_state(string(row.startd));
        m->set_startd_running(row.running);
        MACH_STATUS_SHORT* s = shortOf(m);
        EXPECT_STREQ(s->startd_state, row.word) << row.startd;
        EXPECT_EQ(s->startd_avail, row.avail) << row.startd;
    }
    QvMachine* m = machine("m2");
    m->set_keyboard_idle(12345);
    m->set_load_average(-1.0);
    QvMachine::ScheddCounts c;
    c.state = scheddShudownWhenDrained;
    c.pending = 2;
    c.starting = -4;
    c.running = 3;
    c.remove_pending = 1;
    c.total_jobs = 11;
    m->setScheddCounts(c);
    m->set_super_node(7);
    MACH_STATUS_SHORT* s = shortOf(m);
    EXPECT_EQ(s->kbd_idle, 9999);
    EXPECT_EQ(s->load_avg, 0.0);
    EXPECT_STREQ(s->schedd_state, "Unknown");
    EXPECT_EQ(s->schedd_avail, 1);
    EXPECT_EQ(s->jobs_scheduled, 6);
    EXPECT_EQ(s->schedd_jobq, 11);
    EXPECT_EQ(s->supernode, 7);
    EXPECT_EQ(s->mcms, nullptr);
    EXPECT_STREQ(s->arch, "");
}

TEST_F(Records, TheResourceTextKeepsOneOfEachAndItsLimit) {
    QvMachine* m = machine("m1");
    m->resourceList().add(string("ConsumableMemory"), 1024);
    m->resourceList().add(string("Licenses"), 4)->gotResourcesFromStartd(4);
    MACH_STATUS_SHORT* s = shortOf(m);
    EXPECT_STREQ(s->consumable_res, "ConsumableMemory(1024) Licenses+(4)");
    EXPECT_EQ(resources_from_startd, 1);
    EXPECT_EQ(resource_generated, 0);

    // A machine with a hundred kilobytes of resource text.
    QvMachine* big = machine("m2");
    for (int i = 0; i < 5000; ++i) {
        std::string name = "Res";
        name += std::to_string(i);
        big->resourceList().add(string(name.c_str()), i);
    }
    MACH_STATUS_SHORT* cut = shortOf(big);
    EXPECT_LE(std::strlen(cut->consumable_res), 2048u);
    EXPECT_GT(std::strlen(cut->consumable_res), 2000u);
    W_option = 1;
    MACH_STATUS_SHORT* whole = shortOf(big);
    EXPECT_GT(std::strlen(whole->consumable_res), 40000u);
}

TEST_F(Records, TheStandardTableCellsAndItsWideCounts) {
    struct Row {
        double load;
        int idle;
        const char* ldText;
        const char* idleText;
    } rows[] = {{123.456, 12345, "123.5", "9999"}, {0.5, 0, "0.50", "   0"}, {250000, 5, "99999", "   5"}};
    init_default_disp_recs();
    for (const Row& row : rows) {
        QvMachine* m = machine("m1");
        m->set_load_average(row.load);
        m->set_keyboard_idle(row.idle);
        restartOutput();
        DisplayShortFormat(SHOW_INFO, shortOf(m));
        const std::string line = printed();
        EXPECT_EQ(line.substr(49, 5), std::string(row.ldText) + std::string(5 - std::strlen(row.ldText), ' '))
            << line;
        EXPECT_EQ(line.substr(55, 4), row.idleText) << line;
    }

    // One queue of 10,000 steps makes InQ and Act six wide for every row.
    QvMachine* full = machine("full");
    QvMachine::ScheddCounts c;
    c.total_jobs = 10000;
    full->setScheddCounts(c);
    QvMachine* small = machine("small");
    c.total_jobs = 9999;
    c.running = 999;
    small->setScheddCounts(c);
    MACH_STATUS_SHORT* recs[] = {shortOf(small), shortOf(full)};
    Set_ShortFormat_Flags(recs, 1);
    EXPECT_EQ(ShortFormat_wide, 0);
    Set_ShortFormat_Flags(recs, 2);
    EXPECT_EQ(ShortFormat_wide, 1);
    init_default_disp_recs();
    restartOutput();
    for (MACH_STATUS_SHORT* r : recs) DisplayShortFormat(SHOW_INFO, r);
    EXPECT_EQ(printed(),
              "small                     Avail    9999    999 " UNK "  0.00     0                    \n"
              "full                      Avail   10000      0 " UNK "  0.00     0                    \n");
}

TEST_F(Records, MachineNamesOfTheResourceAndMcmListings) {
    struct Row {
        size_t length;
        int startd_avail;
        int wide;
        std::string shown;
    } rows[] = {
        {35, 0, 0, std::string(28, 'n') + "-#"}, {29, 0, 0, std::string(29, 'n') + "#"},
        {35, 0, 1, std::string(35, 'n') + "#"},  {31, 1, 0, std::string(29, 'n') + "-"},
        {30, 1, 0, std::string(30, 'n')},        {31, 1, 1, std::string(31, 'n')},
    };
    for (const Row& row : rows) {
        W_option = row.wide;
        const std::string name(row.length, 'n');
        MACH_STATUS_SHORT s{};
        s.name = const_cast<char*>(name.c_str());
        s.startd_avail = row.startd_avail;
        EXPECT_EQ(MachineNameText(&s), row.shown) << row.length << " " << row.startd_avail << " " << row.wide;
    }
}

TEST_F(Records, CategoryWordsAndTheirLists) {
    int found[4] = {STATUS_MACHINE_NAME, 0, 0, 0};
    int code = 0;
    struct {
        const char* word;
        int rc, code;
    } rows[] = {{"n", -2, STATUS_MACHINE_NAME}, {"sca", 0, STATUS_SCHEDD_AVAIL}, {"N", -1, -1},
                {"cm", 0, STATUS_CUSTOM_METRIC}, {"x", -1, -1},                  {"cpu", 0, STATUS_NO_OF_CPUS}};
    for (const auto& row : rows) {
        char w[8];
        std::strcpy(w, row.word);
        EXPECT_EQ(CheckUserFormat(w, found, 1, &code), row.rc) << row.word;
        EXPECT_EQ(code, row.code) << row.word;
    }

    // Any number of words, repeated or not: one entry each, and a word
    // without "%" ends the list and stays current.
    std::vector<std::string> words;
    for (int i = 0; i < 40; ++i) words.push_back(i % 3 == 0 ? "%n" : (i % 3 == 1 ? "%zz" : "%l"));
    words.push_back("host1");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<int> list(words.size());
    int count = 0;
    char** cur = argv.data();
    EXPECT_EQ(GetUserFormatList(&cur, list.data(), &count), -1);
    EXPECT_EQ(count, 40);
    EXPECT_STREQ(*cur, "host1");
    EXPECT_EQ(list[0], STATUS_MACHINE_NAME);
    EXPECT_EQ(list[1], -1);
    EXPECT_EQ(list[2], STATUS_LOAD_AVERAGE);
    const std::string out = printed();
    EXPECT_TRUE(has(out, "2512-293")) << out;
    EXPECT_TRUE(has(out, "2512-296")) << out;
}

TEST_F(Records, TheFormattedListingWidensForLargeValues) {
    QvMachine* a = machine("a");
    a->set_swap_space(int64_t{3} << 31);
    a->set_load_average(1234.5);
    QvMachine* b = machine("b");
    b->set_swap_space(100);
    b->set_load_average(2.5);
    MACH_STATUS_SHORT* recs[] = {shortOf(a), shortOf(b)};
    Set_F_FORMAT_Flags(recs, 2);
    EXPECT_EQ(F_FORMAT_virt_mem_64, 1);
    EXPECT_EQ(F_FORMAT_load_avg_large, 1);
    EXPECT_EQ(F_FORMAT_real_mem_64, 0);
    init_default_disp_recs();
    int list[] = {STATUS_MACHINE_NAME, STATUS_VIRT_MEMORY, STATUS_LOAD_AVERAGE};
    DisplayUser_F_Format(SHOW_HEADER, list, 3, nullptr);
    for (MACH_STATUS_SHORT* r : recs) DisplayUser_F_Format(SHOW_INFO, list, 3, r);
    EXPECT_EQ(printed(),
              "Name                      FreeVMemory          LdAvg      \n"
              "a                         6442450944           1.23e+03   \n"
              "b                         100                  2.50       \n");
    restartOutput();
    DisplayUser_R_Format(list, 3, recs[0]);
    EXPECT_EQ(printed(), "a!6442450944!1.23e+03\n");
}

// The long record of a machine with a run policy, pools, features and
// energy figures, and which lines its listing prints.
TEST_F(Records, TheLongRecordAndItsConditionalLines) {
    QvMachine* m = machine("big1");
    m->set_startd_runs_here(1);
    auto* policy = new QvRunpolicy();
    policy->set_max_starters(2);
    policy->set_max_dstg_starters(-1);
    policy->set_start_expr(string("(LoadAvg <= 4)"));
    for (auto [name, slots] : std::vector<std::pair<const char*, int>>{{"big", 4}, {"none", 0}, {"small", 1}}) {
        auto* c = new QvRunclass(name, policy);
        c->set_max_jobs(slots);
        policy->add_runclass(c);
    }
    policy->get_runclass(string("big"))->add_step(string("s.1.0"));
    policy->get_runclass(string("small"))->add_step(string("s.1.0"));
    policy->get_runclass(string("small"))->add_step(string("s.2.0"));
    m->setCurrentRunpolicy(policy);
    Vector<int> freqs;
    freqs[0] = 2700000;
    freqs[1] = 2400000;
    m->set_frequencies(freqs);
    m->set_energy_aware_enabled(2);
    m->set_power_frequency(2700000);
    m->set_ac_energy_accu(3600000.0);
    m->set_dc_energy_accu(7200000.0);
    m->set_rset_support_type(0);
    m->set_smt_state(0);
    m->PowerFlags(PowerAutoS3);

    MACH_STATUS_LONG rec{};
    CreateMachStatusLong(m, &rec, string(), nullptr, nullptr, nullptr);
    EXPECT_STREQ(rec.config_classes, "big(2) small(1) ");
    EXPECT_STREQ(rec.step_ids, "s.1.0 s.2.0");
    EXPECT_EQ(rec.max_tasks, 2);
    EXPECT_EQ(rec.max_dstg_tasks, 2147483647);
    EXPECT_STREQ(rec.start_expr, "(LoadAvg <= 4)");
    EXPECT_STREQ(rec.supported_power_frequency, "2.70 GHz,2.40 GHz");
    EXPECT_STREQ(rec.smt_state, "Disabled");
    EXPECT_STREQ(rec.power_state, "Standby");
    EXPECT_STREQ(rec.rset_sup_type, "RSET_MCM_AFFINITY");
    EXPECT_EQ(rec.adapter_heartbeat_interval, 0);
    DisplayLongFormat(&rec);
    const std::string out = printed();
    for (const char* line : {"ConfiguredClasses   = big(2) small(1) \n", "LargePageSize       = undefined\n",
                             "Mcms                = \n", "Current Frequency   = 2.70 GHz\n",
                             "Supported Freq. List= 2.70 GHz,2.40 GHz\n", "Weekly AC Energy Use= 1.00 kWh\n",
                             "Total AC Energy Use = 2.00 kWh\n", "Running Steps       = s.1.0 s.2.0\n",
                             "Max_Dstg_Starters   = 2147483647\n", "Power State         = Standby\n"})
        EXPECT_TRUE(has(out, line)) << line << out;
    EXPECT_FALSE(has(out, "AdapterHB")) << out;

    // Without a startd no class is listed; energy setting 1 shows the
    // frequencies without the kWh lines; another resource set type has no Mcms line.
    m->set_startd_runs_here(0);
    m->set_energy_aware_enabled(1);
    m->set_rset_support_type(3);
    CreateMachStatusLong(m, &rec, string(), nullptr, nullptr, nullptr);
    EXPECT_STREQ(rec.config_classes, "");
    restartOutput();
    DisplayLongFormat(&rec);
    const std::string second = printed();
    EXPECT_TRUE(has(second, "Current Frequency   = 2.70 GHz\n")) << second;
    EXPECT_FALSE(has(second, "kWh")) << second;
    EXPECT_FALSE(has(second, "Mcms")) << second;
    for (char* t : {rec.name, rec.startd_state, rec.op_sys, rec.arch, rec.full_name, rec.start_expr, rec.suspend_expr,
                    rec.continue_expr, rec.vacate_expr, rec.kill_expr, rec.machine_mode, rec.config_classes,
                    rec.pool_list, rec.switchConnectivity, rec.adapter_list, rec.feature_list, rec.consumable_res,
                    rec.mcms, rec.rset_sup_type, rec.subnet, rec.schedd_state, rec.step_ids, rec.smt_state, rec.region,
                    rec.machine_group, rec.island, rec.supported_power_frequency, rec.power_state, rec.power_policy})
        std::free(t);
}

TEST_F(Records, TheSortSkipsMissingTexts) {
    char a[] = "a", b[] = "b", l[] = "linux", x[] = "x86";
    MACH_STATUS_SHORT r1{}, r2{}, r3{};
    r1.name = b;
    r1.op_sys = l;
    r2.name = a;
    r2.op_sys = l;
    r2.arch = x;
    r3.name = a;
    MACH_STATUS_SHORT* recs[] = {&r1, &r2, &r3};
    EXPECT_GT(Name_Comp(&recs[0], &recs[1]), 0);  // arch skipped: by name
    EXPECT_EQ(Name_Comp(&recs[1], &recs[2]), 0);  // all equal or missing
    EXPECT_LT(Name_Comp(&recs[2], &recs[0]), 0);
}

}  // namespace
