// The daemon records, the parameter arithmetic and the command table, in
// process.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/CommandTable.h"
#include "fwork/Machine.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "security/CommandPermission.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/tests/LogCapture.h"
#include "util/AccessX.h"
#include "util/HolvikErrorLog.h"

namespace {

// Records are child processes of the process manager.
const bool manager = [] {
    // An already existing manager is kept. The lambda initialises a constant at namespace scope,
    // so it runs once as the test program starts and the tests need no set-up of their own.
    if (ProcessQueuedInterrupt::process_manager == nullptr) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    return true;
}();

TEST(MasterRecords, AllocationByIndex) {
    const char* names[] = {"Quarv_negotiator", "Quarv_schedd",       "Quarv_startd",   "Quarv_kbdd",
                           "Quarv_region_mgr", "Quarv_resource_mgr", "Quarv_qryhelper"};
    // The array holds seven names in index order, so the loop relies on MAX_DAEMON_COUNT being at
    // most 7; a larger value would read past its end. A new daemon kind needs its name added here
    // and the first refused index below raised.
    for (int i = 0; i < Master::MAX_DAEMON_COUNT; ++i) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(std::string(d->_name.data()), names[i]);
        // A new record starts with no holders. The get and release pair below takes the count from
        // 0 to 1 and back to 0, which deletes the record, so d must not be used after it.
        EXPECT_EQ(d->display_ref(), 0);
        EXPECT_EQ(d->runsHere(), 1);
        d->get_ref("test");
        d->rel_ref("test");
    }
    // The two indexes just outside 0 to 6 give a null pointer, not a default record.
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(7), nullptr);
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(-1), nullptr);
}

// The vectors are compared element by element, so the order of the options counts. The startd puts
// -C before -c, while the schedd and the negotiator append -C last: with "/cores" and draining the
// startd gives -f -d -C /cores -c /comm.
TEST(MasterRecords, CommandLines) {
    struct Row {
        int index;
        const char* core;
        int drained;
        std::vector<std::string> argv;
    } rows[] = {
        {Master::SCHEDD, "", 0, {"Quarv_schedd", "-f", "-c", "/comm"}},
        {Master::SCHEDD, "/cores", 0, {"Quarv_schedd", "-f", "-c", "/comm", "-C", "/cores"}},
        {Master::STARTD, "", 0, {"Quarv_startd", "-f", "-c", "/comm"}},
        {Master::STARTD, "", 1, {"Quarv_startd", "-f", "-d", "-c", "/comm"}},
        {Master::STARTD, "/cores", 1, {"Quarv_startd", "-f", "-d", "-C", "/cores", "-c", "/comm"}},
        {Master::CM, "/cores", 0, {"Quarv_negotiator", "-f", "-c", "/comm", "-C", "/cores"}},
        {Master::QRYHELPER, "", 0, {"Quarv_qryhelper", "-f", "-c", "/comm"}},
    };
    for (const Row& r : rows) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(r.index);
        d->get_ref("test");
        // The members are set directly, so the command line is built without any configuration
        // being read. An empty core directory drops the whole "-C" pair, not just its value.
        d->_comm_directory = "/comm";
        d->_coredumpdir = r.core;
        // Only the startd record has a drained flag; for the other kinds the cast gives null and
        // the column is ignored.
        if (auto* s = dynamic_cast<StartdProcess*>(d)) s->_start_drained = r.drained;
        EXPECT_EQ(d->commandLine(), r.argv) << r.index << " " << r.core;
        d->rel_ref("test");
    }
}

TEST(MasterRecords, QueryHelperProgram) {
    // The pass without the variable clears it first, so a value inherited from the shell that runs
    // the tests cannot change the result.
    for (int set = 0; set < 2; ++set) {
        if (set)
            setenv("QRYHELPER", "/opt/helper/bin/helper", 1);
        else
            unsetenv("QRYHELPER");
        // This record lives on the stack, so it must not go through get_ref and rel_ref, whose
        // last release deletes the object.
        QryhelperProcess q;
        q.configParms();
        // No configuration read: the central manager's program is its
        // default name, with no directory.
        EXPECT_EQ(std::string(q._executable.data()), set ? "/opt/helper/bin/helper" : "./Quarv_qryhelper");
        // The log name is the same in both passes: the environment variable replaces the program,
        // not the log.
        EXPECT_EQ(std::string(q._log.data()), ".qryhelper");
    }
    // The second pass left the variable set; it is cleared so that later tests in this process do
    // not inherit it.
    unsetenv("QRYHELPER");
}

// A new record says it runs here (1) and has no process. Terminating it turns the 1 into 0 and
// leaves the pid at -1, which is what lets runDaemon return instead of supervising.
TEST(MasterRecords, TerminateBeforeStartOnlyClears) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(Master::SCHEDD);
    d->get_ref("test");
    d->terminateDaemon();
    EXPECT_EQ(d->runsHere(), 0);
    EXPECT_EQ(d->pid(), -1);
    // Nothing was started: the supervision loop ends at once.
    EXPECT_EQ(d->runDaemon(), DaemonProcess::MASTER_DIRECTED_TERMINATION);
    d->rel_ref("test");
}

// Two holders releasing at once: exactly one deletes (ASan sees a double
// delete; the count never goes below zero, which would abort).
TEST(MasterRecords, ConcurrentReleases) {
    // The remainder walks through all seven kinds of record, about 285 times each, so each kind's
    // deletion is exercised under the race.
    for (int round = 0; round < 2000; ++round) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(round % 7);
        d->get_ref("a");
        d->get_ref("b");
        std::atomic<int> zeros{0};
        std::atomic<bool> go{false};
        auto release = [&] {
            // Both threads spin on the flag until it is set, so the two releases fall as close
            // together as possible; without it the first thread would often finish before the
            // second began.
            while (!go.load()) {
            }
            // rel_ref returns the count that is left. The thread that gets 0 has deleted the
            // record, so neither thread may touch d after this call.
            if (d->rel_ref("x") == 0) ++zeros;
        };
        std::thread t1(release), t2(release);
        go = true;
        t1.join();
        t2.join();
        // Two zeros would mean that both releases saw themselves as the last, none that the record
        // leaked. The joins above come first because the lambda refers to locals of this round.
        ASSERT_EQ(zeros.load(), 1);
    }
}

// The interval is one hour in milliseconds divided by the restarts allowed per hour: 3 gives
// 3600000 / 3 = 1200000. Zero and negative counts never reach the division and give 32767.
TEST(MasterParams, RestartInterval) {
    const std::pair<int, int> rows[] = {{0, 32767}, {1, 3600000}, {3, 1200000}, {120, 30000}, {-5, 32767}};
    for (auto [per_hour, ms] : rows) EXPECT_EQ(Master::restartInterval(per_hour), ms) << per_hour;
}

// The timeout is the heartbeat times the retries, after defaults are filled in: an interval of
// zero or less becomes 300, and zero retries become 6. So 60 with 0 retries gives 60 * 6 = 360,
// and -1 with 3 retries gives 300 * 3 = 900.
TEST(MasterParams, RoleTiming) {
    struct Row {
        int interval, retries, heartbeat, timeout;
    } rows[] = {
        {0, 0, 300, 1800}, {60, 5, 60, 300}, {60, 0, 60, 360}, {-1, 3, 300, 900}, {1, 1, 1, 1}, {300, 6, 300, 1800},
    };
    for (const Row& r : rows) {
        auto t = Master::roleTiming(r.interval, r.retries, "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES");
        EXPECT_EQ(t.heartbeat, r.heartbeat) << r.interval << "/" << r.retries;
        EXPECT_EQ(t.timeout, r.timeout) << r.interval << "/" << r.retries;
    }
}

TEST(MasterCommandTable, TwentySevenEntriesAtTheirNumbers) {
    const std::pair<int, const char*> expected[] = {
        {13, "ConfigStats"},       {15, "GetScheddListTx"},     {36, "ProtocolReset"},   {66, "CMtimeout"},
        {67, "CMnotify"},          {68, "CMheartbeat"},         {69, "CMrequest"},       {70, "CMretiring"},
        {71, "Control"},           {79, "RawCfgCmd"},           {94, "CkptOrder"},       {102, "HierarchicalFailure"},
        {103, "HierarchicalMessage"}, {121, "DisableSavelog"},  {189, "RegMgrNotify"},   {192, "RESDtimeout"},
        {193, "RESDnotify"},       {194, "RESDheartbeat"},      {195, "RESDrequest"},    {196, "RESDretiring"},
        {197, "RegMgrTimeout"},    {198, "RegMgrHeartbeat"},    {199, "RegMgrRequest"},  {200, "RegMgrRetiring"},
        {224, "DeregisterHostCmd"}, {238, "MigrateOrder"},      {239, "MigrateUpdate"},
    };
    Master m(1);
    // The name is a writable array because argv takes char*, which a string literal does not
    // convert to; the list ends with a null pointer as it does for main.
    char a0[] = "Quarv_master";
    char* argv[] = {a0, nullptr};
    ASSERT_EQ(m.initialize(1, argv), 0);
    CommandTable* t = m.commandTable();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->table_size(), 271);
    // The count and the loop over the expected numbers work together: the loop finds a missing or
    // misnamed entry, the count finds one that was added beyond the list. A new command therefore
    // needs both the number 27 and the list changed.
    int valid = 0;
    for (int i = 0; i < t->table_size(); ++i) valid += t->is_valid(i) ? 1 : 0;
    EXPECT_EQ(valid, 27);
    for (auto [n, name] : expected) {
        EXPECT_TRUE(t->is_valid(n)) << n;
        EXPECT_STREQ(t->name(n), name) << n;
    }
    for (int n : {111, 112, 170, 229}) EXPECT_FALSE(t->is_valid(n)) << n;
    // From users only 13, 15 and 71.
    const CommandPermission& p = CommandPermission::process();
    // The permission is looked up in an object of its own, apart from the table, so adding a
    // command to the table does not by itself show who may send it. This checks the answer for
    // each of the 27 numbers.
    for (auto [n, name] : expected) EXPECT_EQ(p.usersMaySend(n), n == 13 || n == 15 || n == 71) << name;
}

// A transaction of the master's table that fails (the stubs clear their
// success flag) raises its peer's failed-inbound counter by exactly one.
TEST(MasterCommandTable, AFailedTransactionIsCountedOnce) {
    Master m(1);
    char a0[] = "Quarv_master";
    char* argv[] = {a0, nullptr};
    ASSERT_EQ(m.initialize(1, argv), 0);
    // The peer and its counters live on through all four commands, so each pass compares with
    // values read just before it instead of with fixed totals.
    Machine* peer = Machine::get_machine("master-failed-in-peer");
    for (int cmd : {ControlCmd, MigrateUpdateCmd, MigrateOrderCmd, CkptOrderCmd}) {
        SCOPED_TRACE(cmd);
        // The stream gets sv[0] and the test plays the peer on sv[1]. The record is written before
        // execute runs, so one thread can serve both ends.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        QvStream stream(new FileDesc(sv[0]), 5);
        // One record holding an int.
        const unsigned char rec[8] = {0x80, 0, 0, 4, 0, 0, 0, 1};
        ASSERT_EQ(write(sv[1], rec, sizeof rec), 8);
        const long failed = peer->transactionCounter().getData(FAILED_IN_TRANSACTIONS);
        const long total = peer->transactionCounter().getData(TOTAL_IN_TRANSACTIONS);
        // execute returns 0 even though the transaction fails; the failure shows only in the
        // peer's counter. The total rises by one as well, so a failed transaction counts in both.
        EXPECT_EQ(m.commandTable()->execute(cmd, stream, peer, nullptr), 0);
        EXPECT_EQ(peer->transactionCounter().getData(FAILED_IN_TRANSACTIONS), failed + 1);
        EXPECT_EQ(peer->transactionCounter().getData(TOTAL_IN_TRANSACTIONS), total + 1);
        // Only the test's end is closed here, since sv[0] was handed to the FileDesc.
        close(sv[1]);
    }
}

// ".qvrc" runs in a child as its user (with that user's groups), only when
// the user or root owns it and neither group nor others may write it.
TEST(MasterQvrc, RunsOnlyASafeFileAsItsUser) {
    // Giving files to other owners and running a child as another user both need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string dir = std::filesystem::temp_directory_path() / ("qv-qvrc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/out");
    // The modes are set explicitly because the umask may have narrowed those of the new
    // directories. The child runs as nobody, so it must be able to pass through dir and create its
    // output in out.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::permissions(dir + "/out", std::filesystem::perms(01777));
    const std::string out = dir + "/out/ran";
    const std::string rc = dir + "/.qvrc", target = dir + "/target";
    struct Row {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool link, runs;
    } rows[] = {
        {"owned by root", 0, 0644, false, true},
        {"owned by the user", uid, 0600, false, true},
        {"owned by someone else", 4242, 0644, false, false},
        {"group may write", 0, 0664, false, false},
        {"others may write", 0, 0646, false, false},
        {"a symbolic link", 0, 0644, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // All three names are cleared for each row; an output left by an earlier row would
        // otherwise look like a run of this one.
        std::filesystem::remove(rc);
        std::filesystem::remove(target);
        std::filesystem::remove(out);
        // In the link row the target is owned by root with mode 0644, which is accepted for a
        // plain file, so the link alone is the ground for refusal.
        const std::string file = r.link ? target : rc;
        std::ofstream(file) << "/usr/bin/id -u > " << out << "\n/usr/bin/id -G >> " << out << "\n";
        ASSERT_EQ(chown(file.c_str(), r.owner, 0), 0);
        ASSERT_EQ(chmod(file.c_str(), r.mode), 0);
        if (r.link) std::filesystem::create_symlink(target, rc);
        LogCapture log(D_ALWAYS);
        const int status = Master::runUserRc(rc, "nobody", uid, gid);
        const std::string text = log.take();
        std::ifstream in(out);
        std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (r.runs) {
            EXPECT_EQ(status, 0);
            // The second line holds exactly one group. If the child kept any of root's
            // supplementary groups, "id -G" would list them there too and the comparison would
            // fail.
            EXPECT_EQ(ran, std::to_string(uid) + "\n" + std::to_string(gid) + "\n");
            EXPECT_EQ(text, "");
        } else {
            // A refusal is judged by the missing output and by the logged message; the returned
            // status is not checked in this branch.
            EXPECT_FALSE(std::filesystem::exists(out));
            EXPECT_NE(text.find(rc + " is not owned by nobody or root, or may be written by others; it is not run.\n"),
                      std::string::npos)
                << text;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(MasterFramework, AccessAndDirname) {
    const std::string dir = std::filesystem::temp_directory_path() / ("qv-accessx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // With the flag for all users the right must be there for everybody, whoever runs the test:
    // 0755 refuses W_OK even to the directory's owner, 01777 grants it, and 0750 refuses X_OK
    // because others lack it. A check of 0 asks only whether the path exists.
    struct Row {
        mode_t mode;
        int check;
        int all_users;  // qv_accessx(..., 32)
    } rows[] = {
        {0755, 0, 0}, {0755, R_OK, 0}, {0755, W_OK, -1}, {0755, X_OK, 0}, {01777, W_OK, 0}, {0750, X_OK, -1},
        {0700, R_OK, -1},
    };
    for (const Row& r : rows) {
        chmod(dir.c_str(), r.mode);
        EXPECT_EQ(qv_accessx(dir.c_str(), r.check, QV_ACCESS_ALL_USERS), r.all_users) << std::oct << r.mode << " " << r.check;
    }
    EXPECT_EQ(qv_accessx((dir + "/none").c_str(), 0, QV_ACCESS_ALL_USERS), -1);
    EXPECT_EQ(qv_accessx("/bin/sh", X_OK, 0), 0);
    std::filesystem::remove_all(dir);

    // Trailing slashes are dropped before the last component is cut off, so "/a/b/" gives "/a" as
    // "/a/b" does. A name without a slash gives ".", and the root stays "/".
    const std::pair<const char*, const char*> names[] = {
        {"/a/b", "/a"}, {"/a/b/", "/a"}, {"b", "."}, {"/", "/"}, {"/a", "/"}, {"a//b", "a"}, {"", "."}};
    char buf[64];
    for (auto [in, out] : names) EXPECT_STREQ(dirname_qv(in, buf, sizeof buf), out) << in;
    // The answer "/long/path" needs 11 bytes with its terminator. A buffer that is too small gives
    // a null pointer, not a shortened path.
    char tiny[2];
    EXPECT_EQ(dirname_qv("/long/path/x", tiny, sizeof tiny), nullptr);
}

TEST(MasterFramework, ErrorLogRecord) {
    const std::string path = std::filesystem::temp_directory_path() / ("qv-holvik-" + std::to_string(getpid()));
    std::filesystem::remove(path);
    HolvikErrorLogFile::setPath(path.c_str());
    HolvikErrorLog(HOLVIK_DAEMON_DIED, "The %s (process %d) died.\n", "Quarv_schedd", 42);
    // The path is set back before the second call, and the single newline counted below shows that
    // this call added nothing to the file.
    HolvikErrorLogFile::setPath("");
    HolvikErrorLog(HOLVIK_DAEMON_DIED, "not written");
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(" 0xfdd5fa3a The Quarv_schedd (process 42) died.\n"), std::string::npos) << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove(path);
    // Never through a symbolic link.
    std::filesystem::create_symlink("/dev/null", path);
    HolvikErrorLogFile::setPath(path.c_str());
    HolvikErrorLog(HOLVIK_DAEMON_DIED, "refused");
    HolvikErrorLogFile::setPath("");
    // The link must survive as a link: replacing it with a regular file would be as wrong as
    // writing through it.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    std::filesystem::remove(path);
}

}  // namespace
