// qvr_config's operations against a real database: each one transaction,
// the display forms, the stanza operations and the reconfiguration.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ConfigDbFixture.h"
#include "api/common/QvrConfig.h"
#include "base_class/TQV_SchemaVersion.h"
#include "util/QvError.h"

namespace {

// A null-terminated argument list over strings the caller keeps.
struct Argv {
    // The pointers refer to the characters inside words, so they are taken only after the strings
    // have reached their final place. Changing words afterwards, or copying the object, would
    // leave ptrs pointing at the wrong strings.
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // No words gives a null pointer, not an array holding just the terminator, so config without
    // hosts passes null for the host list.
    char** get() { return words.empty() ? nullptr : ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

// Holds copies of everything a call returned, so it stays valid after the result array and the
// error object are freed.
struct Call {
    int rc = 0;
    std::vector<std::string> lines;
    std::string error;
};

// Runs one operation as version 410 and gathers its outcome. noReconfig defaults to 1, so a test
// that cares about the configurator has to pass 0 explicitly.
Call config(int op, std::vector<std::string> items, std::vector<std::string> hosts = {}, int noReconfig = 1) {
    Argv i(std::move(items)), h(std::move(hosts));
    char** results = nullptr;
    QvError* error = nullptr;
    Call c;
    c.rc = qvr_config(410, op, i.get(), &results, h.get(), &error, noReconfig);
    // Result lines end at a null entry, and the array itself may be null. They must be copied
    // before the next statement frees them.
    for (char** p = results; p && *p; ++p) c.lines.emplace_back(*p);
    qvr_config_free_results(results);
    if (error) c.error = error->message().c_str();
    delete error;
    return c;
}

template <class Backend>
class QvrConfig : public ConfigDbTest<Backend> {
protected:
    void SetUp() override {
        ConfigDbTest<Backend>::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from the base, so without this
        // check the fixture would be stored through a pool that was never set up.
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        this->storeFixture();
    }
};
TYPED_TEST_SUITE(QvrConfig, DbBackends, DbBackendNames);

// A machine's own key wins, then its machine group's, then the default machine's; an inherited
// value is shown with its origin between # signs. For rd1, machine_speed is missing in the stanza
// and found in frame1, giving #frame1#3 although the default machine has 2.5.
TYPED_TEST(QvrConfig, DisplayShowsOwnInheritedAndMissingValues) {
    struct Case {
        const char* host;
        const char* keyword;
        const char* line;
    };
    // The host default reaches both the default machine's keys and the globals, and shows them
    // without an origin. Host and keyword match in any letter case but are echoed as the caller
    // spelled them, as in DEFAULT:restarts_per_hour=12.
    const Case cases[] = {
        {"rd1", "schedd_runs_here", "rd1:schedd_runs_here=true"},
        {"rd1", "max_starters", "rd1:max_starters=#frame1#4"},
        {"rd1", "machine_speed", "rd1:machine_speed=#frame1#3"},
        {"rd2", "machine_speed", "rd2:machine_speed=#default#2.5"},
        {"rd2", "max_starters", "rd2:max_starters=NULL"},  // the default machine group is not inherited
        {"rd3", "super_node", "rd3:super_node=NULL"},
        {"unlisted", "machine_speed", "unlisted:machine_speed=#default#2.5"},
        {"default", "machine_speed", "default:machine_speed=2.5"},
        {"DEFAULT", "restarts_per_hour", "DEFAULT:restarts_per_hour=12"},
        {"default", "MASTER_LOG", "default:MASTER_LOG=$(tilde)/log/MasterLog"},
        {"default", "no_such_keyword", "default:no_such_keyword=NULL"},
    };
    for (const Case& c : cases) {
        Call r = config(R_CONFIG_D, {c.keyword}, {c.host});
        EXPECT_EQ(r.rc, 0) << c.host << " " << c.keyword << ": " << r.error;
        EXPECT_EQ(r.lines, std::vector<std::string>{c.line}) << c.host << " " << c.keyword;
    }
    // Several hosts and keywords: host by host, keywords in their order.
    Call r = config(R_CONFIG_D, {"super_node", "machine_group"}, {"rd2", "rd3"});
    EXPECT_EQ(r.lines, (std::vector<std::string>{"rd2:super_node=3", "rd2:machine_group=NULL",
                                                 "rd3:super_node=NULL", "rd3:machine_group=frame1"}));
}

TYPED_TEST(QvrConfig, ChangesSetKeywordsOnHostsAndTheDefaults) {
    int64_t before = this->stamp();
    Call r = config(R_CONFIG_C, {"super_node=5", "new_key=two words"}, {"rd1", "rd2"});
    ASSERT_EQ(r.rc, 0) << r.error;
    // Two keywords on two hosts are four assignments in one transaction, so the stamp rises by one
    // and not by four.
    EXPECT_EQ(this->stamp(), before + 1);
    // Without hosts: the default machine's key when it has it, else a global.
    ASSERT_EQ(config(R_CONFIG_C, {"Machine_Speed=4", "RESTARTS_PER_HOUR=20", "NEW_GLOBAL=$(host)"}).rc, 0);
    // The same holds for a call that mixes a default machine key with globals.
    EXPECT_EQ(this->stamp(), before + 2);

    Call d = config(R_CONFIG_D, {"super_node", "new_key"}, {"rd1", "rd2"});
    // The existing super_node of rd2 and the absent one of rd1 both end as 5: a change adds the
    // key where it is missing.
    EXPECT_EQ(d.lines, (std::vector<std::string>{"rd1:super_node=5", "rd1:new_key=two words", "rd2:super_node=5",
                                                 "rd2:new_key=two words"}));
    std::string tree = this->fromDb();
    EXPECT_NE(tree.find("RESTARTS_PER_HOUR=20\n"), std::string::npos) << tree;
    // The reference is stored unexpanded; each reader resolves $(host) for itself.
    EXPECT_NE(tree.find("NEW_GLOBAL=$(host)\n"), std::string::npos) << tree;
    // The search text spans the whole start of the stanza, so it also checks that the new value
    // took the old one's place behind type.
    EXPECT_NE(tree.find("machine default\n  type=machine\n  machine_speed=4\n"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("Machine_Speed"), std::string::npos) << tree;  // the stored spelling stays
    // super_node keeps its position and new_key follows it, since a key not seen before goes to
    // the end of the stanza.
    EXPECT_NE(tree.find("machine rd2\n  type=machine\n  super_node=5\n  new_key=two words\n"), std::string::npos)
        << tree;
}

TYPED_TEST(QvrConfig, StanzasAreChangedShownAddedAndRemoved) {
    // The first item selects the stanza and the rest are its keys: max_processors goes from 4 to 8
    // in place and priority is appended.
    ASSERT_EQ(config(R_CONFIG_STANZA_C, {"class=small", "max_processors=8", "priority=3"}).rc, 0);
    // A type without a label asks for the stanzas of that type, here just north.
    Call d = config(R_CONFIG_STANZA_D, {"class=small", "region"});
    EXPECT_EQ(d.rc, 0) << d.error;
    // The type key appears in the header line and is not repeated among the indented keys.
    EXPECT_EQ(d.lines, (std::vector<std::string>{"small: type = class", "\tmax_processors = 8", "\tpriority = 3",
                                                 "north: type = region", "\tregion_mgr_list = rd1 rd2",
                                                 "\tadapter_heartbeat_interval = 10"}));
    // Each item names a stanza of its own, and the new stanza starts with nothing but its type.
    ASSERT_EQ(config(R_CONFIG_STANZA_A, {"class=big", "machine=rd4"}).rc, 0);
    ASSERT_EQ(config(R_CONFIG_STANZA_R, {"user=alice", "machine=rd2"}).rc, 0);
    std::string file = this->write("stanzas", "big2: type = class\n  max_processors = 2\n"
                                              "rd9: type = machine\n  machine_group = frame1\n");
    int64_t before = this->stamp();
    ASSERT_EQ(config(R_CONFIG_STANZA_F, {file}).rc, 0);
    // Both stanzas of the file went in together, so they count as one change.
    EXPECT_EQ(this->stamp(), before + 1);

    std::string tree = this->fromDb();
    for (const char* present : {"class big\n  type=class\n", "machine rd4\n  type=machine\n",
                                "class big2\n  type=class\n  max_processors=2\n",
                                "machine rd9\n  type=machine\n  machine_group=frame1\n"})
        EXPECT_NE(tree.find(present), std::string::npos) << present << tree;
    // The type name in the search text matters: rd2 still occurs in the region's manager list and
    // alice in the admin keys, and these are left alone.
    for (const char* gone : {"user alice", "machine rd2"}) EXPECT_EQ(tree.find(gone), std::string::npos) << gone;
    // rd9 came from the file with only a group, so its max_starters is found through frame1, as
    // for a machine loaded at the start.
    EXPECT_EQ(config(R_CONFIG_D, {"max_starters"}, {"rd9"}).lines,
              std::vector<std::string>{"rd9:max_starters=#frame1#4"});

    // The default machine's keys go, the globals under the same host stay.
    ASSERT_EQ(config(R_CONFIG_C, {"machine_x=kept"}).rc, 0);
    // machine_x resembles the prefix machine: up to its last character. Removal must match the
    // colon exactly, or this global would be lost with the default machine's keys.
    ASSERT_EQ(config(R_CONFIG_STANZA_R, {"machine=default"}).rc, 0);
    tree = this->fromDb();
    EXPECT_EQ(tree.find("machine default"), std::string::npos) << tree;
    EXPECT_NE(tree.find("machine_x=kept\n"), std::string::npos) << tree;
    // rd2 has no stanza any more and would have shown #default#2.5; with the default machine gone
    // as well, nothing is left to inherit.
    EXPECT_EQ(config(R_CONFIG_D, {"machine_speed"}, {"rd2"}).lines,
              std::vector<std::string>{"rd2:machine_speed=NULL"});
}

// Every failing call leaves the data and the stamp as they were, also when
// earlier parts of it had been written.
TYPED_TEST(QvrConfig, AFailingCallChangesNothing) {
    // big is new and alice exists already, so the failure comes at the second stanza, when the
    // first is acceptable.
    std::string clash = this->write("clash", "big: type = class\nalice: type = user\n");
    // The value has 1048577 characters, one more than 1 << 20. It passes the checks on the item's
    // form and fails at the database, hence -4 in its case and not -3.
    std::string huge = "big_key=" + std::string((1 << 20) + 1, 'x');
    struct Case {
        const char* what;
        int op;
        std::vector<std::string> items, hosts;
        int rc;
        const char* error;
    };
    // Where an operation takes several items, most cases put a valid one ahead of the bad one. A
    // call that stored items as it went, without undoing them, would leave super_node=9, a changed
    // class small or a new class behind.
    const Case cases[] = {
        {"an item without a value", R_CONFIG_C, {"super_node=9", "broken"}, {"rd1"}, -3, "not of the form"},
        {"an unknown host after a known one", R_CONFIG_C, {"super_node=9"}, {"rd1", "nosuch"}, -3,
         "No machine stanza is defined for nosuch"},
        {"the type of a machine", R_CONFIG_C, {"type=class"}, {"rd1"}, -3, "type of a stanza"},
        {"a global named like a default machine key", R_CONFIG_C, {"A=1", "Machine:speed=1"}, {}, -3,
         "cannot be stored"},
        {"a value beyond the column", R_CONFIG_C, {"super_node=9", huge}, {"rd1"}, -4, "not successful"},
        {"a bad key after a good one", R_CONFIG_STANZA_C, {"class=small", "max_processors=8", "junk"}, {}, -3,
         "not of the form"},
        {"a missing stanza", R_CONFIG_STANZA_C, {"class=nosuch", "a=1"}, {}, -3, "No class stanza nosuch"},
        {"an existing stanza after a new one", R_CONFIG_STANZA_A, {"class=new", "class=small"}, {}, -3,
         "already defined"},
        {"a missing stanza after an existing one", R_CONFIG_STANZA_R, {"class=small", "user=nobody"}, {}, -3,
         "No user stanza nobody"},
        {"one stanza removed twice", R_CONFIG_STANZA_R, {"class=small", "class=small"}, {}, -3, "No class stanza"},
        {"a file stanza that exists", R_CONFIG_STANZA_F, {clash}, {}, -3, "user stanza alice is already"},
        {"a missing file", R_CONFIG_STANZA_F, {this->path("none")}, {}, -3, "Cannot read"},
        {"an unknown stanza type", R_CONFIG_STANZA_A, {"planet=mars"}, {}, -3, "planet is not a stanza type"},
        {"a label of two words", R_CONFIG_STANZA_A, {"class=two words"}, {}, -3, "not one word"},
        {"a display with a bad keyword", R_CONFIG_D, {"super_node", "a=b"}, {"rd1"}, -3, "not a keyword"},
    };
    // Taken once before the loop: as no case may change anything, the same tree and stamp serve
    // for all of them.
    std::string tree = this->fromDb();
    int64_t stamp = this->stamp();
    for (const Case& c : cases) {
        // Reconfiguration is allowed here; with it turned off, the check of the record after the
        // loop would prove nothing.
        Call r = config(c.op, c.items, c.hosts, 0);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
        EXPECT_TRUE(r.lines.empty()) << c.what;
        EXPECT_EQ(this->fromDb(), tree) << c.what;
        EXPECT_EQ(this->stamp(), stamp) << c.what;
    }
    EXPECT_EQ(this->read("record"), "");  // and no failure reconfigured anything
}

// Changes made at once each raise the stamp, and none is lost.
TYPED_TEST(QvrConfig, ConcurrentChangesEachRaiseTheStamp) {
    // A constant expression, so the lambda below can read it without capturing it.
    constexpr int kEach = 10;
    int64_t before = this->stamp();
    // Each thread counts failures in its own variable, and the counters are read only after both
    // joins, so they need no lock.
    auto writer = [](const char* host, int* failures) {
        for (int i = 0; i < kEach; ++i)
            if (config(R_CONFIG_C, {"super_node=" + std::to_string(i)}, {host}).rc != 0) ++*failures;
    };
    int failed1 = 0, failed2 = 0;
    std::thread a(writer, "rd1", &failed1), b(writer, "rd3", &failed2);
    a.join();
    b.join();
    EXPECT_EQ(failed1 + failed2, 0);
    // Two writers with ten calls each give before + 20. Two transactions that read the same old
    // stamp and both wrote it plus one would leave the total short.
    EXPECT_EQ(this->stamp(), before + 2 * kEach);
    // Each host has a single writer that counts from 0 to 9, so its final value is 9 however the
    // threads interleave.
    std::string last = std::to_string(kEach - 1);
    EXPECT_EQ(config(R_CONFIG_D, {"super_node"}, {"rd1", "rd3"}).lines,
              (std::vector<std::string>{"rd1:super_node=" + last, "rd3:super_node=" + last}));
}

TYPED_TEST(QvrConfig, SubStanzasAreRefusedWithAResultLine) {
    // The colon in the label marks a sub-stanza. The refusal is given as a result line as well as
    // a return code, unlike the other failures, which return no lines.
    for (int op : {R_CONFIG_STANZA_C, R_CONFIG_STANZA_D, R_CONFIG_STANZA_A, R_CONFIG_STANZA_R}) {
        Call r = config(op, {"class=small:sub", "a=1"});
        EXPECT_EQ(r.rc, -3) << op;
        EXPECT_EQ(r.lines, std::vector<std::string>{
                               "The stanza class=small:sub names a sub-stanza; the configuration database has no "
                               "sub-stanzas."})
            << op;
    }
}

TYPED_TEST(QvrConfig, ChangesReconfigureThisNodeUnlessTold) {
    // A change with reconfiguration turned off, then two displays with it allowed: neither kind
    // may start the configurator, so the record is still missing at the first check.
    ASSERT_EQ(config(R_CONFIG_C, {"super_node=1"}, {"rd1"}, 1).rc, 0);
    ASSERT_EQ(config(R_CONFIG_D, {"super_node"}, {"rd1"}, 0).rc, 0);
    ASSERT_EQ(config(R_CONFIG_STANZA_D, {"class"}, {}, 0).rc, 0);
    EXPECT_EQ(this->read("record"), "");
    ASSERT_EQ(config(R_CONFIG_C, {"super_node=2"}, {"rd1"}, 0).rc, 0);
    ASSERT_EQ(config(R_CONFIG_STANZA_A, {"class=c9"}, {}, 0).rc, 0);
    EXPECT_EQ(this->read("record"), "-u reconfig\n-u reconfig\n");
}

TYPED_TEST(QvrConfig, InitialisationLoadsTheFiles) {
    std::string first = this->writeFixture();
    std::string second = this->write("Quarv_config2", "RESTARTS_PER_HOUR = 30\nEXTRA = 1\n");
    // Gives the database something the files do not contain, so that the comparison below shows
    // the load replaces the data and does not merge with it.
    ASSERT_EQ(config(R_CONFIG_C, {"super_node=9"}, {"rd1"}).rc, 0);
    int64_t before = this->stamp();
    Call r = config(R_CONFIG_I, {first, second}, {}, 0);
    ASSERT_EQ(r.rc, 0) << r.error;
    // Two files are loaded as one change.
    EXPECT_EQ(this->stamp(), before + 1);
    std::string tree = this->fromDb();
    // The later file wins a keyword it sets again; the change made before is gone.
    std::string files = dumpTree(this->parseFiles(first));
    std::string expected = files;
    // 20 is the length of RESTARTS_PER_HOUR=12. Replacing it in place states that a keyword set
    // again keeps the position of its first setting.
    expected.replace(expected.find("RESTARTS_PER_HOUR=12"), 20, "RESTARTS_PER_HOUR=30");
    // The default machine is the first stanza in the dump, so inserting before it puts EXTRA
    // behind the last global.
    expected.insert(expected.find("machine default"), "EXTRA=1\n");
    EXPECT_EQ(tree, expected);
    EXPECT_EQ(this->read("record"), "-u reconfig\n");

    EXPECT_EQ(config(R_CONFIG_I, {this->path("missing")}).rc, -3);
    // The missing file is noticed without harm to the stored data: the earlier load is still
    // complete.
    EXPECT_EQ(this->fromDb(), expected);
}

TYPED_TEST(QvrConfig, BadCallsAndSourcesGiveTheirCodes) {
    // An empty item list arrives as a null pointer.
    EXPECT_EQ(config(R_CONFIG_D, {}).rc, -1);
    EXPECT_EQ(config(8, {"a"}).rc, -1);
    Argv items({"a"});
    char** results = nullptr;
    QvError* error = nullptr;
    // Called directly because config has no parameter for the version.
    EXPECT_EQ(qvr_config(400, R_CONFIG_D, items.get(), &results, nullptr, &error, 1), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message().c_str()).find("version 400"), std::string::npos);
    delete error;
    // The result array is released after a refused call as well.
    qvr_config_free_results(results);

    this->master("QuarvUserid = root\nQuarvDB = none\n");
    Call r = config(R_CONFIG_D, {"a"});
    // The fixture's pool is still open, yet the call fails: the master configuration file is
    // consulted on each call and decides first.
    EXPECT_EQ(r.rc, -11);
    EXPECT_NE(r.error.find("QuarvDB"), std::string::npos);
}

// Without a pool of the process's, a call sets one up from the master
// configuration file's data source, and closes it again.
TEST(QvrConfigOwnPool, UsesTheMasterConfigurationsDataSource) {
    // A plain TEST, because the typed fixture would set up the very pool whose absence is needed
    // here.
    TestDataSource src = TestDataSource::sqlite();
    ASSERT_TRUE(src.ok()) << src.why;
    auto conn = openConnection(src);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(DBSchema::install(*conn), 0);
    std::string dir = TestDataSource::tempDir() + "/ownpool";
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/Quarv.cfg") << "QuarvDB = " << src.dsn << "\n";
    std::ofstream(dir + "/admin") << "c1: type = class\n";
    std::ofstream(dir + "/config") << "ADMIN_FILE = admin\nK = v\n";
    setenv("QV_MASTER_CFG", (dir + "/Quarv.cfg").c_str(), 1);
    setenv("QV_CFGLOC", (dir + "/no-cfgloc").c_str(), 1);
    // Depends on the earlier tests having terminated their pools; with one left over, the call
    // would not have to make its own.
    ASSERT_EQ(DBConnectionPool::Instance(), nullptr);
    Call i = config(R_CONFIG_I, {dir + "/config"});
    EXPECT_EQ(i.rc, 0) << i.error;
    EXPECT_EQ(DBConnectionPool::Instance(), nullptr);
    // This call opens another pool and still finds the value, so the load was committed before the
    // first pool was closed.
    EXPECT_EQ(config(R_CONFIG_D, {"K"}).lines, std::vector<std::string>{"default:K=v"});
    // A stanza with no key but its type is shown as the header line alone.
    EXPECT_EQ(config(R_CONFIG_STANZA_D, {"class=c1"}).lines, std::vector<std::string>{"c1: type = class"});

    // An older schema: refused before anything is read or changed.
    TxObject tx(conn.get());
    TQV_SchemaVersion v;
    v.version = 1;
    // The empty condition selects all rows, so the recorded version is lowered whatever it was.
    ASSERT_EQ(tx.update(v, DBCondition()), 0);
    Call old = config(R_CONFIG_C, {"K=w"});
    EXPECT_EQ(old.rc, -4);
    EXPECT_NE(old.error.find("schema is not current"), std::string::npos) << old.error;

    std::ofstream(dir + "/Quarv.cfg") << "QuarvDB = Driver=/no/such/driver.so;Database=/x\n";
    // A source that cannot be connected to gives -2, distinct from -11 for a master file that
    // names no usable source and -4 for an outdated schema.
    EXPECT_EQ(config(R_CONFIG_D, {"K"}).rc, -2);
    unsetenv("QV_MASTER_CFG");
    unsetenv("QV_CFGLOC");
}

}  // namespace
