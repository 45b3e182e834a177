// The configurator run by a user who is not root: a copy that cannot become
// root refuses to run; the set-user-id copy ignores the caller's environment
// and refuses "-d", "-u" and "-s" to all but a Quarvel administrator, and
// nothing is changed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/QvShmConfig.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/Configurator.h"
#include "configurator/tests/ProgramRun.h"
#include "testing/TestDataSource.h"
#include "util/SysRoot.h"

namespace {

constexpr uid_t Nobody = 65534;

class ConfiguratorRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "these tests run as root";
        chmod(box.dir.c_str(), 0755);
    }
    // A copy of the program in the sandbox, owned by root with mode.
    std::string copyWithMode(const char* name, mode_t mode) {
        const std::string path = box.dir + "/" + name;
        std::filesystem::copy_file(QV_CONFIGURATOR, path, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(chown(path.c_str(), 0, 0), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    // A copy of /etc in the sandbox, for a run that sees it as /etc.
    std::string copyEtc() {
        const std::string etc = box.dir + "/etc";
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 "/etc", std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::filesystem::path to = etc / std::filesystem::relative(it->path(), "/etc");
            std::error_code one;
            if (it->is_symlink(one))
                std::filesystem::copy_symlink(it->path(), to, one);
            else if (it->is_directory(one))
                std::filesystem::create_directories(to, one);
            else if (it->is_regular_file(one))
                std::filesystem::copy_file(it->path(), to, one);
        }
        return etc;
    }
    // The words run as the test user in a mount namespace of their own, with
    // etc bound over /etc; exit code 125 when no such namespace can be made.
    cfgtest::Result runWithEtc(const std::string& etc, const std::vector<std::string>& words) {
        cfgtest::Result r;
        const pid_t pid = fork();
        if (pid < 0) return r;
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
                _exit(125);
            _exit(cfgtest::runAs(Nobody, words, {}, box.dir).rc);
        }
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return r;
        r.rc = WEXITSTATUS(st);
        r.out = cfgtest::readFile(box.dir + "/run.out");
        r.err = cfgtest::readFile(box.dir + "/run.err");
        return r;
    }
    shmtest::ShmSandbox box;
};

TEST_F(ConfiguratorRoot, ACopyThatCannotBecomeRootRefusesAndLogs) {
    const std::string prog = copyWithMode("Quarv_configurator", 0755);
    const std::string sysroot = box.dir + "/sys";
    const std::string logdir = sysroot + "/var/log/quarvel";
    std::filesystem::create_directories(logdir);
    for (std::string d = logdir; d.size() > box.dir.size(); d = std::filesystem::path(d).parent_path().string())
        chmod(d.c_str(), 0755);
    ASSERT_EQ(chown(logdir.c_str(), Nobody, Nobody), 0);
    const cfgtest::Result r = cfgtest::runAs(Nobody, {prog, "-d"}, {"QV_SYSROOT=" + sysroot}, box.dir);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "The Quarv_configurator binary must be owned by root and have its set-user-id bit set.\n");
    const std::string record = cfgtest::readFile(logdir + "/HolvikErrorLog");
    EXPECT_TRUE(cfgtest::has(record, " 0x7e329831 " + prog + " owner must be root, and set-user-id bit set. Exiting."))
        << record;
}

TEST_F(ConfiguratorRoot, TheSetUserIdCopyRefusesTheAdministrativeOptions) {
    const std::string prog = copyWithMode("Quarv_configurator", 04755);
    const int key = box.key(1);
    cfgtest::ourSegment(key);
    // A configuration of the caller's own that would name a master and a
    // key: it must not be read.
    const std::string cfg = box.dir + "/Quarv.cfg";
    struct Row {
        std::vector<std::string> options;
    } const rows[] = {{{"-d"}}, {{"-u", "stop"}}, {{"-u", "reconfig"}}, {{"-s"}}, {{"-u", "stop", "-d"}}};
    for (const Row& row : rows) {
        std::vector<std::string> words{prog};
        words.insert(words.end(), row.options.begin(), row.options.end());
        SCOPED_TRACE(words.back());
        const cfgtest::Result r =
            cfgtest::runAs(Nobody, words, {"QV_MASTER_CFG=" + cfg, "QUARV_SHM_KEY=" + std::to_string(key)}, box.dir);
        EXPECT_EQ(r.rc, 1) << r.out << r.err;
        EXPECT_TRUE(cfgtest::has(r.err, "Quarv_configurator: The -d, -u and -s options may be used only by root or a "
                                        "Quarvel administrator.\n"))
            << r.err;
        EXPECT_FALSE(cfgtest::has(r.out, "Deleting shared memory")) << r.out;
        EXPECT_GE(shmget(key, 0, 0), 0) << "the segment was removed";
    }
}

// A user named in QUARV_ADMIN may use "-d", "-u" and "-s"; one who is not
// named may not. The set-user-id copy reads only the node's own master
// configuration file, so the run sees a copy of /etc that holds one, in a
// mount namespace of its own.
TEST_F(ConfiguratorRoot, AQuarvAdminUserMayUseTheAdministrativeOptions) {
    const struct passwd* pw = getpwuid(Nobody);
    ASSERT_NE(pw, nullptr);
    const std::string nobody = pw->pw_name;
    const std::string prog = copyWithMode("Quarv_configurator", 04755);
    const std::string etc = copyEtc();
    const std::string config = box.dir + "/Quarv_config";
    std::ofstream(etc + "/Quarv.cfg", std::ios::trunc) << "QuarvUserid = root\nQuarvConfig = " << config << "\n";
    const std::string comm = box.dir + "/comm";  // no master's pid file in it
    std::filesystem::create_directory(comm);
    const int node_key = QvConfig::generateShmKey(1, "/etc/Quarv.cfg");
    box.keys.insert(node_key);
    const std::string refused = "The -d, -u and -s options may be used only by root or a Quarvel administrator.\n";
    struct Row {
        std::string admins;
        std::vector<std::string> options;
        bool allowed;
        std::string line;
    } const rows[] = {
        {"alice, " + nobody, {"-d"}, true, "Quarvel shared memory segments have been removed from "},
        {"alice, " + nobody, {"-u", "stop"}, true, "Deleting shared memory\n"},
        // A refresh that registers: its new segment clears the older one.
        {"alice, " + nobody, {"-s"}, true, ""},
        {"alice", {"-d"}, false, refused},
        {"alice", {"-s"}, false, refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.admins + " " + row.options[0]);
        std::ofstream(config, std::ios::trunc) << "QUARV_ADMIN = " << row.admins << "\nCOMM = " << comm << "\n";
        shmtest::removeKey(node_key);
        const int key = box.key(2);
        cfgtest::ourSegment(key);
        std::vector<std::string> words{prog};
        words.insert(words.end(), row.options.begin(), row.options.end());
        const cfgtest::Result r = runWithEtc(etc, words);
        ASSERT_NE(r.rc, 125) << "no mount namespace here";
        const std::string& out = r.out;
        const std::string& err = r.err;
        EXPECT_EQ(r.rc, row.allowed ? 0 : 1) << out << err;
        EXPECT_TRUE(cfgtest::has(out + err, row.line)) << out << err;
        EXPECT_EQ(shmget(key, 0, 0) < 0, row.allowed);
        struct shmid_ds ds {};
        const int id = shmget(node_key, 0, 0);
        const bool written = id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & 0777) == 0744;
        EXPECT_EQ(written, row.allowed && row.options[0] == "-s");
    }
}

// The caller's environment is dropped before anything reads it; root's is
// kept.
TEST_F(ConfiguratorRoot, TheEnvironmentCountsOnlyForRoot) {
    const char* const names[] = {"QV_MASTER_CFG", "QUARV_SHM_KEY", "QUARV_CONFIG", "QV_CFGLOC",
                                 "QV_HOSTS_FILE", "QV_SYSROOT",    "QV_CATALOG",   "QV_XDR_RECV_BLOCKSIZE",
                                 "QV_XDR_SEND_BLOCKSIZE", "ODBCINI", "ODBCSYSINI", "QV_CLUSTER_SECRET_FILE",
                                 "QV_CONFIGURATOR_TEST_HOOK"};
    for (uid_t real : {static_cast<uid_t>(0), Nobody}) {
        SCOPED_TRACE(real);
        const pid_t pid = fork();
        if (pid == 0) {
            for (const char* n : names) setenv(n, "/tmp/attacker", 1);
            setenv("PATH_KEPT", "1", 1);
            if (real != 0 && setresuid(real, 0, 0) != 0) _exit(3);
            Configurator::dropUntrustedEnvironment();
            int left = 0;
            for (const char* n : names) left += std::getenv(n) != nullptr;
            if (std::getenv("PATH_KEPT") == nullptr) _exit(4);
            if (SysRoot::prefix() == string("/tmp/attacker") && real != 0) _exit(5);
            _exit(left == 0 ? 0 : left == static_cast<int>(std::size(names)) ? 1 : 2);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), real == 0 ? 1 : 0);
    }
}

// On a node whose configuration is only in a database, QUARV_ADMIN is the
// database's: a user it names may use "-u", one it does not name may not.
TEST_F(ConfiguratorRoot, ADatabaseNodesAdministratorsAreThoseOfTheDatabase) {
    const TestDataSource db = TestDataSource::sqlite();
    ASSERT_TRUE(db.ok()) << db.why;
    const struct passwd* pw = getpwuid(Nobody);
    ASSERT_NE(pw, nullptr);
    const std::string nobody = pw->pw_name;
    const std::string prog = copyWithMode("Quarv_configurator", 04755);
    const std::string etc = copyEtc();
    std::filesystem::create_directories(etc + "/vantor");
    const std::string cfgloc = etc + "/vantor/cfgloc", master_file = etc + "/Quarv.cfg";
    std::ofstream(cfgloc, std::ios::trunc) << "dsn = " << db.dsn << "\n";
    ASSERT_EQ(chmod(cfgloc.c_str(), 0600), 0);
    const std::string config = box.dir + "/Quarv_config", comm = box.dir + "/comm";  // no master's pid file in it
    std::filesystem::create_directory(comm);
    std::ofstream(config, std::ios::trunc) << "QUARV_ADMIN = alice\nCOMM = " << comm << "\n";
    std::ofstream(master_file, std::ios::trunc) << "QuarvUserid = root\nQuarvConfig = " << config << "\n";
    const std::vector<std::string> env{"QV_MASTER_CFG=" + master_file, "QV_CFGLOC=" + cfgloc,
                                       "QV_SYSROOT=" + box.dir + "/sys"};
    auto qvrconfig = [&](const std::vector<std::string>& args) {
        std::vector<std::string> words{QV_QVRCONFIG};
        words.insert(words.end(), args.begin(), args.end());
        return cfgtest::runAs(0, words, env, box.dir, "");
    };
    cfgtest::Result load = qvrconfig({"-i", "-q", "-f", config});
    ASSERT_EQ(load.rc, 0) << load.out << load.err;
    ASSERT_TRUE(cfgtest::has(cfgtest::readFile(master_file), "QuarvDB = " + db.dsn + "\n"));
    std::filesystem::remove(config);
    const int node_key = QvConfig::generateShmKey(1, "/etc/Quarv.cfg");
    box.keys.insert(node_key);

    struct Row {
        std::string admins;
        bool allowed;
        std::string line;
    } const rows[] = {
        {"alice", false, "The -d, -u and -s options may be used only by root or a Quarvel administrator.\n"},
        {"alice, " + nobody, true, "Deleting shared memory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.admins);
        const cfgtest::Result set = qvrconfig({"-N", "-c", "QUARV_ADMIN=" + row.admins});
        ASSERT_EQ(set.rc, 0) << set.out << set.err;
        const int key = box.key(3);
        cfgtest::ourSegment(key);
        const cfgtest::Result r = runWithEtc(etc, {prog, "-u", "stop"});
        ASSERT_NE(r.rc, 125) << "no mount namespace here";
        EXPECT_EQ(r.rc, row.allowed ? 0 : 1) << r.out << r.err;
        EXPECT_TRUE(cfgtest::has(r.out + r.err, row.line)) << r.out << r.err;
        // No master runs: the administrator's run removes the segments.
        EXPECT_EQ(shmget(key, 0, 0) < 0, row.allowed);
    }
}

}  // namespace
