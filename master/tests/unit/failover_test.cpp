// The fail-over state machine of the three central roles in process: the
// initialisation over configurations, the stand-by check, the take-over and
// the step-down, the received heartbeats, requests, retiring messages,
// time-outs and notifications, with a clock of the test's own; the timer
// driven through wakeup; and the role record files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <filesystem>
#include <fstream>

#include "fwork/Machine.h"
#include "master/FailoverRole.h"
#include "master/RoleRecordFile.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// Every effect of a role, in order, as one line each.
class Recorder : public RoleActions {
public:
    // Roles are initialised at 1000, so later times in the tests read as offsets: 1004 is 4 s
    // after the start.
    time_t clock = 1000;
    std::string here;
    // 1 lets the role serve. The tests use -1 for a refusal during init and 0 for a refusal during
    // a take-over; both leave the role in state 0.
    int validate_answer = 1;
    bool daemon_record = true;
    std::vector<std::string> events;

    time_t now() override { return clock; }
    // Goes through c_str because the role's interface uses the project's own string type, while
    // the tests keep their names in std::string.
    string localName() override { return string(here.c_str()); }
    // Records the question as well as answering it, so the expected lists also pin when validation
    // happens relative to the other effects.
    int validateDaemon(int slot) override {
        add("validate:" + std::to_string(slot));
        return validate_answer;
    }
    void startDaemon(int slot) override { add("start:" + std::to_string(slot)); }
    void stopDaemon(int slot) override { add("stop:" + std::to_string(slot)); }
    bool hasDaemonRecord(int) override { return daemon_record; }
    string daemonProgram(int) override { return string("/bin/Quarv_negotiator"); }
    // The id becomes eight upper-case hex digits, such as EF583C1A, which with the terminator take
    // 9 of the 16 bytes.
    void errorLog(uint32_t id, const string& text) override {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08X", id);
        add(std::string("errorlog:") + buf + ":" + text.data());
    }
    // The subject keeps its own newline, so an expected entry reads "mail:Quarvel
    // Problem\n|text|5", with the line count last.
    void mail(const char* subject, const string& text, int lines) override {
        add(std::string("mail:") + subject + "|" + text.data() + "|" + std::to_string(lines));
    }
    void rasDown(const char* event, const string& message, const string& host) override {
        add(std::string("ras:") + event + ":" + message.data() + ":" + host.data());
    }
    void setTimerSeconds(int s) override { add("timer:" + std::to_string(s)); }
    void scheddHostTimer(int ms) override { add("scheddtimer:" + std::to_string(ms)); }
    void sendHeartbeat(int c, const string& h) override { add("heartbeat:" + std::to_string(c) + ":" + h.data()); }
    void sendRequest(int c, const string& h) override { add("request:" + std::to_string(c) + ":" + h.data()); }
    void sendRetiring(int c, const string& h) override { add("retiring:" + std::to_string(c) + ":" + h.data()); }
    void answerRequest(const string& h, const string& holder) override {
        add(std::string("answer:") + h.data() + ":" + holder.data());
    }
    void holderChanged(const string& h) override { add(std::string("holder:") + h.data()); }
    void removeRecord() override { add("remove"); }
    void sendLocalNotifications() override { add("local"); }
    void forwardNotifications() override { add("forward"); }

    void add(std::string e) { events.push_back(std::move(e)); }
    // Hands over the recorded effects and leaves the list empty, so a test can drop what init
    // produced and then compare exactly what the next call caused.
    std::vector<std::string> take() {
        std::vector<std::string> e;
        e.swap(events);
        return e;
    }
    // Looks without consuming. The match is anchored at the start of an entry, so "start:" is not
    // found inside a mail or log text.
    bool saw(const std::string& prefix) const {
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// A role over fields of its own, as the master holds them.
struct RoleUnderTest {
    // The role works on these fields from outside, which is how the tests see its changes. State
    // starts at -1, a value init is not expected to leave: the tests expect 2 for active, 1 for
    // stand-by and 0 for neither. The time-out of 4 s is twice the 2 s heartbeat interval.
    int state = -1, timeout = 4, heartbeat = 2, machine_type = 0;
    time_t time_of_state = 0;
    string last_known;
    // Declared before the role, as are the fields above, because members are built in declaration
    // order and the role's constructor is handed them.
    Recorder rec;
    FailoverRole role;

    RoleUnderTest(RoleKind kind, const std::string& here)
        : role(kind, state, timeout, heartbeat, time_of_state, last_known, machine_type, rec) {
        // The role is already constructed at this point, so the host name is in place for init but
        // not for the role's constructor.
        rec.here = here;
    }
    // The region matters to the region manager cases; an empty one stands for a configuration
    // without a region.
    void init(std::vector<std::string> list, std::string region = "region1") {
        RoleConfig c;
        for (auto& n : list) c.list.emplace_back(n.c_str());
        c.region = string(region.c_str());
        role.init(c);
    }
    // Runs the timer's step at time t.
    void tick(time_t t) {
        // The clock moves first because the step reads the time through now(). It stays at t
        // afterwards, so a heartbeat delivered right after a tick carries the same time.
        rec.clock = t;
        role.timerAction();
    }
};

// A substring search, so whatever the log puts before or after a message does not matter.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The order is the priority: foa at index 0 is the primary, and the later names are alternates in
// turn.
const std::vector<std::string> cm_list = {"foa", "fob", "foc"};

// Each row builds a fresh role, runs init once and compares state, type bits, indexes, log lines
// and effects. The validate slot differs by kind: 0 for the central manager, 5 for the resource
// manager, 4 for the region manager. A primary is not validated, so its only effect is the removal
// of the old record.
TEST(FailoverRole, InitialisationOverConfigurations) {
    struct Row {
        const char* what;
        RoleKind kind;
        std::vector<std::string> list;
        std::string here;
        std::string region;
        int validate;
        // An index of 0 is expected both for the primary and for a host that is not in the list,
        // so the index alone cannot tell them apart; the state, 2 against 0, does.
        int state, bits, my_index;
        std::vector<std::string> lines;       // in the log
        std::vector<std::string> events;      // exactly, in order
    } rows[] = {
        {"central manager primary", RoleKind::CentralManager, cm_list, "foa", "", 1, 2, 0x1, 0,
         {"CentralManager = foa\n", "Primary CM machine is foa\n", "Adding machine foa to cmr_list\n",
          "Adding machine fob to cmr_list\n", "Adding machine foc to cmr_list\n"},
         {"remove"}},
        {"central manager alternate", RoleKind::CentralManager, cm_list, "foc", "", 1, 1, 0x40, 2,
         {"foc is an alternate CM machine \n"}, {"remove", "validate:0"}},
        {"central manager alternate that cannot serve", RoleKind::CentralManager, cm_list, "fob", "", -1, 0, 0, 1,
         {"fob is unable to serve as alternate central manager\n"},
         {"remove", "validate:0", "errorlog:EF583C1A:fob is unable to serve as alternate Central Manager",
          "mail:Quarvel Problem\n|Machine is unable to serve as an alternate central manager|5"}},
        {"central manager, host outside the list", RoleKind::CentralManager, cm_list, "fooutside", "", 1, 0, 0, 0,
         {"CentralManager = foa\n"}, {"remove"}},
        {"resource manager primary", RoleKind::ResourceManager, {"foa", "fob"}, "foa", "", 1, 2, 0x800, 0,
         {"ResourceManager = foa\n", "Primary RESD machine is foa\n", "Adding machine fob to resdr_list\n"},
         {"remove"}},
        {"resource manager alternate", RoleKind::ResourceManager, {"foa", "fob"}, "fob", "", 1, 1, 0x1000, 1,
         {"fob is an alternate RESD machine \n"}, {"remove", "validate:5"}},
        {"resource manager alternate that cannot serve", RoleKind::ResourceManager, {"foa", "fob"}, "fob", "", -1, 0,
         0, 1, {"fob is unable to serve as alternate resource manager\n"},
         {"remove", "validate:5", "errorlog:E0C3C6F7:fob is unable to serve as alternate Resource Manager",
          "mail:Quarvel Problem\n|Machine is unable to serve as an alternate resource manager|5"}},
        {"region manager primary", RoleKind::RegionManager, {"fob", "foc"}, "fob", "region1", 1, 2, 0x200, 0,
         {"This machine is in region region1.\n", "Primary region manager machine is fob\n",
          "Primary Region Manager machine is fob\n", "Adding machine foc to regmgrr_list\n"},
         {"remove"}},
        {"region manager alternate, listed with its domain", RoleKind::RegionManager,
         {"fob", "foc.example.org"}, "foc", "region1", 1, 1, 0x400, 1,
         {"foc is an Alternate Region Manager machine \n"}, {"remove", "validate:4"}},
        {"region manager alternate that cannot serve", RoleKind::RegionManager, {"fob", "foc"}, "foc", "region1", 0 - 1,
         0, 0, 1, {},
         {"remove", "validate:4", "errorlog:3AD5F53E:foc is unable to serve as alternate Region Manager",
          "mail:Quarvel Problem\n|Machine is unable to serve as an alternate region manager|5"}},
        // Not a known machine: never the same host as this one.
        {"region manager list entry that is no machine", RoleKind::RegionManager, {"fob", "fonomachine"},
         "fonomachine", "region1", 1, 0, 0, 0, {"fonomachine is not a known machine; it is ignored.\n"}, {"remove"}},
    };
    // The region manager ignores list entries that are not known machines, so the hosts used by
    // its rows are made known first. The name fonomachine is left out on purpose, for the last
    // row.
    for (const char* n : {"foa", "fob", "foc"}) Machine::get_machine(n);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Set up before the role so that everything init logs is captured, the full-debug lines
        // included.
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        RoleUnderTest t(r.kind, r.here);
        t.rec.validate_answer = r.validate;
        t.init(r.list, r.region);
        const std::string text = log.take();
        EXPECT_EQ(t.state, r.state);
        EXPECT_EQ(t.machine_type, r.bits);
        // A host that is refused as an alternate still keeps its place in the list: fob stays at
        // index 1 although its state is 0.
        EXPECT_EQ(t.role.my_index, r.my_index);
        EXPECT_EQ(t.role.active_index, 0);
        // Until something else is heard, the first entry is taken to be the holder, even on a host
        // outside the list.
        EXPECT_EQ(std::string(t.last_known.data()), r.list[0]);
        for (const auto& l : r.lines) EXPECT_TRUE(has(text, l)) << l << "\n" << text;
        // The two other kinds log their refusal; the region manager reports it through the error
        // log and mail alone, and this pins the difference.
        if (r.kind == RoleKind::RegionManager && r.validate < 0) {
            EXPECT_FALSE(has(text, "unable to serve as alternate region manager")) << text;
        }
        EXPECT_EQ(t.rec.events, r.events);
        // Fatal on a mismatch, because the loop below uses the role's count to index the row's
        // list.
        ASSERT_EQ(t.role.count, static_cast<int>(r.list.size()));
        for (int i = 0; i < t.role.count; ++i) {
            // Names are kept as configured: foc.example.org is not shortened although it matched
            // the host foc, and an unknown machine still takes up its slot.
            EXPECT_EQ(std::string(t.role.list[i].name), r.list[i]);
            EXPECT_EQ(t.role.list[i].state, 1);
            // Init stamps the entries with the current time, so a stand-by grants the primary a
            // full time-out before it counts as silent.
            EXPECT_EQ(t.role.list[i].time_of_last_heartbeat, 1000);
        }
    }
}

TEST(FailoverRole, RegionManagerWithoutRegionKeepsItsListAndReconfigurationRebuilds) {
    Machine::get_machine("fob");
    Machine::get_machine("foc");
    RoleUnderTest t(RoleKind::RegionManager, "foc");
    t.init({"fob", "foc"});
    ASSERT_EQ(t.state, 1);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    t.machine_type = 0;  // the parameter routine clears the bits first
    t.init({"foa"}, "");
    EXPECT_TRUE(has(log.take(), "No region definition.\n"));
    // The host gives up its alternate role even though the candidate list from the first init
    // survives.
    EXPECT_EQ(t.state, 0);
    EXPECT_EQ(t.role.names(), (std::vector<string>{"fob", "foc"}));
    // A new list replaces the old one whole.
    RoleUnderTest c(RoleKind::CentralManager, "fob");
    c.init(cm_list);
    ASSERT_EQ(c.state, 1);
    // Cleared as the caller would do before a new init, so the 0x1 expected below is not mixed
    // with the 0x40 that fob had as an alternate.
    c.machine_type = 0;
    c.init({"fob", "foa"});
    EXPECT_EQ(c.state, 2);
    EXPECT_EQ(c.machine_type, 0x1);
    EXPECT_EQ(c.role.names(), (std::vector<string>{"fob", "foa"}));
}

// Primary foa, alternates fob and foc; heartbeat 2 s, time-out 4 s.
TEST(FailoverRole, StandbyCheckAgesOnlyEarlierEntriesAndTakeoverRunsInOrder) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    RoleUnderTest b(RoleKind::CentralManager, "fob");
    // Four hosts, so that fob has one entry before it and two after it: one to watch and two that
    // receive its heartbeats.
    b.init({"foa", "fob", "foc", "fod"});
    b.rec.take();
    // Two seconds of silence is below the 4 s time-out, so the check has no effect.
    b.tick(1002);
    EXPECT_EQ(b.state, 1);
    EXPECT_TRUE(b.rec.events.empty());
    // Entries at and after this host's own are never aged.
    b.tick(1004);
    EXPECT_EQ(b.role.list[2].state, 1);
    EXPECT_EQ(b.role.list[3].state, 1);
    EXPECT_EQ(b.state, 2);
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "Checking for heartbeat.\n"));
    EXPECT_TRUE(has(text, "NOT receiving heartbeat from central manager foa\n"));
    EXPECT_TRUE(has(text, "Alternate central manager fob will become an active central manager\n"));
    EXPECT_TRUE(has(text, "Switching central manager to fob\n"));
    // Validation comes first because a refusal ends the take-over before any daemon is started.
    // Heartbeats go to the entries after fob and not to the lost foa, whose name is what the down
    // event carries.
    const std::vector<std::string> want = {
        "validate:0",
        "errorlog:EF583C1A:Alternate Central Manager fob will become an active Central Manager.",
        "start:0",
        "holder:fob",
        "timer:2",
        "heartbeat:68:foc",
        "heartbeat:68:fod",
        "mail:Quarvel Problem\n|Central manager recovery took place|20",
        "scheddtimer:5000",
        "ras:QV001003:The central_manager on machine foa is down.\n:foa",
        // The same expiry then finds the host active and sends its batch.
        "heartbeat:68:foc",
        "heartbeat:68:fod",
    };
    EXPECT_EQ(b.rec.take(), want);
    EXPECT_EQ(b.role.active_index, 1);
    // On taking over, the host refreshes its own entry, and the time of the state change below is
    // stamped from the same clock.
    EXPECT_EQ(b.role.list[1].time_of_last_heartbeat, 1004);
    EXPECT_EQ(b.time_of_state, 1004);
    EXPECT_EQ(std::string(b.last_known.data()), "fob");
}

// With two hosts ahead of it, foc must see foa and then fob go silent. The first expiry moves the
// watched index from 0 to 1, and the second one brings the take-over.
TEST(FailoverRole, LaterAlternateAdvancesAndTakesOverOnlyWhenTheNextIsSilentToo) {
    RoleUnderTest c(RoleKind::CentralManager, "foc");
    c.init(cm_list);
    c.rec.take();
    c.tick(1004);
    EXPECT_EQ(c.state, 1);
    EXPECT_EQ(c.role.active_index, 1);
    EXPECT_FALSE(c.rec.saw("start:"));
    // Both before it aged, its own entry not; the next in line is watched
    // from now, with a time-out of its own.
    EXPECT_EQ(c.role.list[0].state, 0);
    EXPECT_EQ(c.role.list[1].state, 1);
    EXPECT_EQ(c.role.list[1].time_of_last_heartbeat, 1004);
    EXPECT_EQ(c.role.list[2].state, 1);
    // fob's heartbeats keep it alive.
    for (time_t t : {1005, 1007, 1009}) {
        // Heartbeats at 1005, 1007 and 1009 are followed by checks at 1006, 1008 and 1010. Without
        // them the check at 1008 would find fob 4 s past its stamp of 1004 and foc would take
        // over.
        c.rec.clock = t;
        c.role.heartbeat(string("fob"));
        c.tick(t + 1);
        EXPECT_EQ(c.state, 1) << t;
    }
    // Silent from 1009: found at the first check 4 s later.
    c.tick(1012);
    EXPECT_EQ(c.state, 1);
    c.tick(1014);
    EXPECT_EQ(c.state, 2);
    // The event names fob, the host watched last, and not the original primary foa.
    EXPECT_TRUE(c.rec.saw("ras:QV001003:The central_manager on machine fob is down.\n:fob"));
    // The last candidate sends no heartbeats.
    EXPECT_FALSE(c.rec.saw("heartbeat:"));
}

// A heartbeat from a host of higher priority than the active one makes an acting alternate give
// way. Here foa at index 0 speaks up while fob at index 1 is active.
TEST(FailoverRole, StepDownOnTheReturnOfTheSilentPrimary) {
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    RoleUnderTest b(RoleKind::CentralManager, "fob");
    b.init(cm_list);
    b.tick(1004);
    ASSERT_EQ(b.state, 2);
    b.rec.take();
    b.rec.clock = 1010;
    b.role.heartbeat(string("foa"));
    // The returning host is told of the retirement before the local daemon is stopped. The zero
    // schedd timer undoes the 5000 set at the take-over, and the new holder is recorded before
    // local daemons and other machines are notified.
    const std::vector<std::string> want = {
        "errorlog:EF583C1A:Alternate Central Manager fob will return to stand-by state",
        "retiring:70:foa",
        "stop:0",
        "timer:2",
        "mail:Quarvel Information\n|Alternate central manager returned to stand-by state|20",
        "scheddtimer:0",
        "holder:foa",
        "local",
        "forward",
    };
    EXPECT_EQ(b.rec.take(), want);
    EXPECT_EQ(b.state, 1);
    EXPECT_EQ(b.role.active_index, 0);
    // The step-down restamps the state time, which was 1004 from the take-over.
    EXPECT_EQ(b.time_of_state, 1010);
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "Received heartbeat from machine = foa\n"));
    EXPECT_TRUE(has(text, "Alternate central manager fob will return to stand-by state\n"));
    EXPECT_TRUE(has(text, "Master::exit_CM_state - about to send CM_RETIRING to foa\n"));
    // The resource manager and region manager have no step-down error log.
    RoleUnderTest r(RoleKind::ResourceManager, "fob");
    r.init({"foa", "fob"});
    r.tick(1004);
    r.rec.take();
    r.role.heartbeat(string("foa"));
    EXPECT_FALSE(r.rec.saw("errorlog:"));
    // The positive check shows that the step-down did take place, so the absent error log and
    // schedd timer are real differences between the kinds.
    EXPECT_TRUE(r.rec.saw("retiring:196:foa"));
    EXPECT_FALSE(r.rec.saw("scheddtimer:"));
}

// The roles become active at 1000 with a 2 s heartbeat interval. At 1002 the elapsed 2 s is not
// more than the interval, so the daemon is left alone; at 1003 it is, and the daemon is restarted.
TEST(FailoverRole, RetiringRecyclesOnlyAfterOneHeartbeatIntervalActive) {
    struct Row {
        RoleKind kind;
        time_t at;
        bool recycled;
        const char* line;
    } rows[] = {
        {RoleKind::CentralManager, 1002, false, nullptr},
        {RoleKind::CentralManager, 1003, true,
         "Recycling /bin/Quarv_negotiator due to retiring alternate central manager fob\n"},
        {RoleKind::ResourceManager, 1003, true, nullptr},
        {RoleKind::RegionManager, 1003, true,
         "Recycling /bin/Quarv_negotiator due to retiring alternate region manager fob\n"},
    };
    // Needed by the region manager row, whose candidates must be known machines before init.
    Machine::get_machine("foa");
    Machine::get_machine("fob");
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.kind));
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        RoleUnderTest a(r.kind, "foa");
        a.init({"foa", "fob"});
        a.rec.take();
        a.rec.clock = r.at;
        a.role.retiring("fob");
        const int slot = roleTexts(r.kind).daemon_slot;
        std::vector<std::string> want;
        // A recycle is a stop followed by a start of the same slot, in that order.
        if (r.recycled) want = {"stop:" + std::to_string(slot), "start:" + std::to_string(slot)};
        EXPECT_EQ(a.rec.take(), want);
        const std::string text = log.take();
        // The first letter is left out so that the check accepts the word with either a capital or
        // a small one.
        EXPECT_TRUE(has(text, "etiring from machine = fob\n")) << text;
        if (r.line) {
            EXPECT_TRUE(has(text, r.line)) << text;
        } else if (r.recycled) {
            // The resource manager recycles its daemon without a log line, unlike the two other
            // kinds.
            EXPECT_FALSE(has(text, "Recycling")) << text;
        }
    }
}

// The named host is compared with the known holder first; a mismatch leads to local notifications
// and nothing else. On a match, an active host with a daemon record sends mail, while an active
// host without one, or a stand-by, asks the whole candidate list, itself included.
TEST(FailoverRole, TimeoutBranchesAndRequests) {
    struct Row {
        const char* what;
        std::string here;
        std::string named;
        bool record;
        std::vector<std::string> events;
        const char* line;
    } rows[] = {
        {"another host than the known holder", "fob", "fob", true, {"local"},
         "A daemon's central manager \"fob\" does not match master's \"foa\"\n"},
        {"active with a daemon record", "foa", "foa", true,
         {"mail:Quarvel Problem\n|A local Quarvel daemon was unable to connect to the central manager on foa.\n|0"},
         "This machine is an active central manager\n"},
        {"active without a daemon record", "foa", "foa", false,
         {"request:69:foa", "request:69:fob", "request:69:foc"}, "Sending CM_REQUEST to 3 potential central managers\n"},
        {"stand-by", "fob", "foa", true, {"request:69:foa", "request:69:fob", "request:69:foc"},
         "Sending central manager request to foa\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        RoleUnderTest t(RoleKind::CentralManager, r.here);
        t.init(cm_list);
        t.rec.take();
        // Set after init, since it is the time-out handling that is to see the answer.
        t.rec.daemon_record = r.record;
        t.role.timeout(string(r.named.c_str()));
        EXPECT_EQ(t.rec.take(), r.events);
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "Received timeout on central manager \"" + r.named + "\"\n")) << text;
        EXPECT_TRUE(has(text, r.line)) << text;
    }
    // Requests are answered only in state 2, with the known holder.
    RoleUnderTest a(RoleKind::CentralManager, "foa"), b(RoleKind::CentralManager, "fob");
    a.init(cm_list);
    b.init(cm_list);
    a.rec.take();
    b.rec.take();
    a.role.request("foc");
    b.role.request("foc");
    EXPECT_EQ(a.rec.take(), (std::vector<std::string>{"answer:foc:foa"}));
    EXPECT_TRUE(b.rec.take().empty());
}

TEST(FailoverRole, OneHostList) {
    RoleUnderTest a(RoleKind::CentralManager, "foa");
    a.init({"foa"});
    EXPECT_EQ(a.state, 2);
    a.rec.take();
    a.tick(1002);
    // A hundred seconds without a heartbeat changes nothing: the active host does not age its own
    // entry, and there is no alternate to send to.
    a.tick(1100);
    EXPECT_TRUE(a.rec.events.empty());
    a.role.timeout(string("foa"));
    // The single effect is the mail of the active branch, as the recorder reports a daemon record
    // by default.
    EXPECT_EQ(a.rec.take().size(), 1u);
}

// What counts is where the named host stands relative to the believed active one and to this host.
// With fod at index 3 believing in index 2, a notice from fob lowers the index to 1; believing in
// index 0, a notice from foc is passed on but the index stays 0. A host outside the list has index
// 0 too, yet it accepts the notice instead of treating foc as a lower-ranked host.
TEST(FailoverRole, NotificationsAdjustTheIndexes) {
    struct Row {
        const char* what;
        std::string here;
        int active_before;  // -1: as initialised
        std::string named;
        int active_after;
        bool proceeds;  // holder changed, local notifications, forward
        const char* line;
    } rows[] = {
        {"redundant on a stand-by", "fod", -1, "foa", 0, false,
         "Master::cm_notify: Redundant notification received.\n"},
        {"higher priority than the believed active", "fod", 2, "fob", 1, true, nullptr},
        {"between the believed active and this host", "fod", 0, "foc", 0, true, nullptr},
        {"this host or after it", "fob", -1, "foc", 0, false, nullptr},
        {"on the primary", "foa", -1, "fob", 0, false, nullptr},
        {"outside the candidate list", "fooutside", -1, "foc", 0, true, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        RoleUnderTest t(RoleKind::CentralManager, r.here);
        t.init({"foa", "fob", "foc", "fod"});
        // Overrides the index after init, which sets it to 0, to stand for a host that already
        // believes in a later holder.
        if (r.active_before >= 0) t.role.active_index = r.active_before;
        t.rec.take();
        t.role.notify(string(r.named.c_str()));
        EXPECT_EQ(t.role.active_index, r.active_after);
        std::vector<std::string> want;
        if (r.proceeds) want = {"holder:" + r.named, "local", "forward"};
        EXPECT_EQ(t.rec.take(), want);
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "Received CM_NOTIFY. CM machine = " + r.named + "\n")) << text;
        if (r.line) {
            EXPECT_TRUE(has(text, r.line)) << text;
        }
    }
    // A region manager notification is never forwarded.
    Machine::get_machine("fob");
    Machine::get_machine("foc");
    RoleUnderTest g(RoleKind::RegionManager, "fooutside");
    g.init({"fob", "foc"});
    g.rec.take();
    g.role.notify(string("foc"));
    EXPECT_EQ(g.rec.take(), (std::vector<std::string>{"holder:foc", "local"}));
}

// A take-over whose daemon no longer validates leaves the role to the next
// alternate: no heartbeats, state 0, and the next one takes over later.
TEST(FailoverRole, TakeoverThatCannotServe) {
    RoleUnderTest b(RoleKind::CentralManager, "fob");
    b.init(cm_list);
    b.rec.take();
    // Changed after init on purpose: fob has to pass validation once to become an alternate, and
    // then fail at the moment of take-over.
    b.rec.validate_answer = 0;
    b.tick(1004);
    EXPECT_EQ(b.state, 0);
    // The alternate bit goes together with the state, so the host no longer presents itself as a
    // candidate.
    EXPECT_EQ(b.machine_type & 0x40, 0);
    // No start, holder change or timer appears: the refusal comes before the steps that would make
    // the host active.
    const std::vector<std::string> want = {
        "validate:0", "errorlog:EF583C1A:fob is unable to serve as alternate Central Manager",
        "mail:Quarvel Problem\n|Machine is unable to serve as an alternate central manager|5"};
    EXPECT_EQ(b.rec.take(), want);
    // In state 0 the timer step does nothing, so the refused host does not try again however long
    // foa is silent.
    b.tick(1010);
    EXPECT_TRUE(b.rec.events.empty());
    // This role shares nothing with b and learns of the refusal only as silence. It moves on to
    // fob at 1004, finds 2 s of silence at 1006, and takes over at 1008 when 4 s have passed.
    RoleUnderTest c(RoleKind::CentralManager, "foc");
    c.init(cm_list);
    c.tick(1004);
    EXPECT_EQ(c.role.active_index, 1);
    c.tick(1006);
    EXPECT_EQ(c.state, 1);
    c.tick(1008);
    EXPECT_EQ(c.state, 2);
}

// The timer runs the role's step on its own thread after wakeup.
TEST(FailoverRole, TimerDrivenThroughWakeup) {
    RoleUnderTest a(RoleKind::ResourceManager, "foa");
    a.init({"foa", "fob"});
    a.rec.take();
    // Guards the step count and the recorder, which the timer's thread writes and the test reads.
    std::mutex m;
    std::condition_variable cv;
    int steps = 0;
    // The callback uses the mutex, the condition variable and the counter by reference. They are
    // declared before the timer and so outlive it.
    FailoverTimer timer(a.role, [&](FailoverRole& r) {
        std::lock_guard<std::mutex> g(m);
        r.timerAction();
        ++steps;
        cv.notify_all();
    });
    // Called without the mutex held, because the callback needs it to run the step.
    timer.wakeup();
    std::unique_lock<std::mutex> g(m);
    // The predicate covers a step that finished before the wait began, whose notification would
    // otherwise be missed. The long limit only bounds a failing run.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return steps > 0; }));
    // Read with the mutex still held from the wait, so no step can add an effect meanwhile. The
    // lock is declared after the timer and is therefore released before the timer is destroyed.
    EXPECT_EQ(a.rec.take(), (std::vector<std::string>{"heartbeat:194:fob"}));
}

TEST(RoleRecordFile, WrittenByRenameAndRemovedWithoutFollowingALink) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("fo45_records_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const string d(dir.c_str());
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // With this mask a plainly created file would lose its group and other permissions. The 0644
    // expected below shows that the record's mode does not depend on the caller's umask, which is
    // restored at once because it applies to the whole process.
    const mode_t old = umask(077);
    ASSERT_TRUE(write_cm_rec(d, string("node2")));
    umask(old);
    const std::filesystem::path cm = dir / "central_manager.rec";
    EXPECT_EQ(read(cm), "node2\n");
    struct stat st;
    ASSERT_EQ(stat(cm.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_TRUE(write_cm_rec(d, string("node1")));
    EXPECT_EQ(read(cm), "node1\n");
    // Nothing but the records is left behind.
    ASSERT_TRUE(write_resd_rec(d, string("node3")));
    ASSERT_TRUE(write_regmgr_rec(d, string("node4")));
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    // One record for each of the three roles; a temporary file left over from a write would make
    // the count larger.
    EXPECT_EQ(files, 3u);
    // A link in the record's place is replaced, its target left alone; a
    // removal takes the link, not its target.
    const std::filesystem::path target = dir / "target";
    std::ofstream(target) << "keep\n";
    // The existing record has to go first, since a symlink cannot be created over an existing
    // name.
    std::filesystem::remove(dir / "resource_manager.rec");
    std::filesystem::create_symlink(target, dir / "resource_manager.rec");
    ASSERT_TRUE(write_resd_rec(d, string("node5")));
    // The rename replaces the directory entry itself, so the link becomes a regular file. Opening
    // the path for writing would have followed the link and overwritten the target.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "resource_manager.rec"));
    EXPECT_EQ(read(target), "keep\n");
    std::filesystem::remove(dir / "region_manager.rec");
    std::filesystem::create_symlink(target, dir / "region_manager.rec");
    EXPECT_TRUE(remove_regmgr_rec(d));
    // symlink_status looks at the link itself. A plain exists would follow it, and a link left
    // behind with its target gone would wrongly pass as removed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "region_manager.rec")));
    EXPECT_EQ(read(target), "keep\n");
    EXPECT_TRUE(remove_cm_rec(d));
    EXPECT_TRUE(remove_cm_rec(d));  // none left is no failure
    std::filesystem::remove_all(dir);
}

}  // namespace
