// The checkpoint product's program run as the job's owner: its command line
// from checked values, its ids, groups and process group, its environment,
// and both output streams read to their end. The stand-in records how it
// was run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/common/CkptParms.h"
#include "api/common/ZelmarCkptParms.h"
#include "job/Credential.h"
#include "master/MasterCkptProgram.h"

namespace {

// Lines "key=value" (and "arg N=value") of the stand-in's record.
std::map<std::string, std::string> record(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without
        // '=' are dropped, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// The digit ends up in the file name ("/c" with digit 1 gives "/c/ckpt_1"), and "-k" is expected
// for vacate, hold, terminate and flush but not for the two types that let the job go on.
TEST(CkptProgramArgv, FromTheOrderTypeTheDigitAndTheServers) {
    struct Case {
        int type;
        int digit;
        // True expects "4" as the third argument, false "5".
        bool vip;
        std::vector<std::string> argv;
    } cases[] = {
        {CkptParms::CKPT_AND_CONTINUE, 0, true, {"/s/qv_zdcr-checkpoint", "42", "/c/ckpt_0", "4"}},
        {CkptParms::CKPT_NONE, 1, false, {"/s/qv_zdcr-checkpoint", "42", "/c/ckpt_1", "5"}},
        {CkptParms::CKPT_AND_VACATE, 1, false, {"/s/qv_zdcr-checkpoint", "42", "/c/ckpt_1", "5", "-k"}},
        {CkptParms::CKPT_AND_HOLD, 0, true, {"/s/qv_zdcr-checkpoint", "42", "/c/ckpt_0", "4", "-k"}},
        {CkptParms::CKPT_AND_TERMINATE, 0, false, {"/s/qv_zdcr-checkpoint", "42", "/c/ckpt_0", "5", "-k"}},
        {CkptParms::CKPT_AND_FLUSH, 0, false, {"/s/qv_zdcr-checkpoint", "42", "/c/ckpt_0", "5", "-k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ckptProgramArgv("/s", "42", "/c", c.digit, c.vip, c.type), c.argv);
    }
}

// A bad row is meant to spoil one value only. The test checks that some reason comes back, not
// which one, so a row with two bad values would prove nothing about either check.
TEST(CkptOrderValues, EveryValueIsCheckedBeforeTheCommandLine) {
    struct Case {
        const char* what;
        const char* jobId;
        const char* dir;
        const char* requester;
        const char* schedd;
        bool ok;
    } cases[] = {
        {"good", "4711", "/home/ann/ckpt", "node1", "schedd.example", true},
        {"empty job id", "", "/home/ann/ckpt", "node1", "s", false},
        {"job id with an option", "-k", "/home/ann/ckpt", "node1", "s", false},
        {"job id with a space", "47 11", "/home/ann/ckpt", "node1", "s", false},
        {"relative directory", "1", "ckpt", "node1", "s", false},
        {"directory climbing", "1", "/home/ann/../root", "node1", "s", false},
        {"directory with a newline", "1", "/home/ann\n/x", "node1", "s", false},
        {"requester as an option", "1", "/d", "-oProxy", "s", false},
        {"requester with a slash", "1", "/d", "a/b", "s", false},
        {"empty schedd", "1", "/d", "node1", "", false},
        {"schedd as an option", "1", "/d", "node1", "--help", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh order for each row, so that no value is carried over from the row before.
        ZelmarCkptParms p(CMD_FROM_STARTD);
        p.jobId = c.jobId;
        p.ckptDir = c.dir;
        p.requestingMachine = c.requester;
        p.scheddHost = c.schedd;
        const std::string reason = checkCkptOrderValues(p);
        EXPECT_EQ(reason.empty(), c.ok) << reason;
    }
}

TEST(CkptProgramEnv, TheLogVariableIsSetOnlyWhereItIsMissing) {
    // The function looks at this process's own environment. A value inherited from the caller
    // would make pidEntry -1 and fail the first half.
    unsetenv("QV_ZDCR_LOG");
    auto has = [](const std::vector<std::string>& env, const std::string& entry) {
        for (const auto& e : env)
            if (e == entry) return true;
        return false;
    };
    CkptProgramEnv env = ckptProgramEnv("/var/log", {"EXTRA=1"});
    // This has to be an ASSERT: the next line uses pidEntry as an index, and -1 would read outside
    // the vector.
    ASSERT_GE(env.pidEntry, 0);
    // The entry stops at the dot because the pid is not known yet. The run completes it in the
    // child, as the first CkptProgramRun test checks.
    EXPECT_EQ(env.entries[env.pidEntry], "QV_ZDCR_LOG=/var/log/ckptlog.");
    EXPECT_TRUE(has(env.entries, "EXTRA=1"));
    EXPECT_EQ(ckptProgramEnv("").pidEntry, -1);
    // From here the variable exists, so a log directory must change nothing: the value passes
    // through as it is and there is no entry to complete.
    setenv("QV_ZDCR_LOG", "/mine", 1);
    env = ckptProgramEnv("/var/log");
    EXPECT_EQ(env.pidEntry, -1);
    EXPECT_TRUE(has(env.entries, "QV_ZDCR_LOG=/mine"));
    // The environment is shared by all tests of this process, so the variable must not outlive
    // this one.
    unsetenv("QV_ZDCR_LOG");
}

TEST(CkptProgramUser, TheCredentialMustBeALocalUserOtherThanRoot) {
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody on this host";
    // The ids are copied out because getpwnam returns static storage that a later lookup may
    // overwrite.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    struct Case {
        const char* what;
        const char* name;
        uid_t uid;
        gid_t gid;
        bool ok;
    } cases[] = {
        {"the local entry", "nobody", uid, gid, true},
        {"another uid", "nobody", uid - 1, gid, false},
        {"another gid", "nobody", uid, gid + 1, false},
        {"root", "root", 0, 0, false},
        {"unknown user", "no-such-user-here", 4242, 4242, false},
        {"no name", "", uid, gid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Credential cred;
        cred.userName(string(c.name));
        cred.uid(c.uid);
        cred.gid(c.gid);
        CkptProgramUser u;
        const std::string reason = ckptProgramUserOf(&cred, u);
        EXPECT_EQ(reason.empty(), c.ok) << reason;
        // The user record is compared only on success; after a refusal its content is not relied
        // on.
        if (c.ok) {
            EXPECT_EQ(u.uid, uid);
            EXPECT_EQ(u.gid, gid);
            EXPECT_EQ(u.name, "nobody");
        }
    }
    CkptProgramUser u;
    EXPECT_FALSE(ckptProgramUserOf(nullptr, u).empty());
}

class CkptProgramRun : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "running a program as another user needs root";
        struct passwd* pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no user nobody on this host";
        user.uid = pw->pw_uid;
        user.gid = pw->pw_gid;
        user.name = "nobody";
        // A writable array, since mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/ckpt-program-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp creates the directory with mode 0700, which would keep the other user from
        // reaching the program in it.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(symlink(QV_ZDCR_CHECKPOINT, (dir + "/qv_zdcr-checkpoint").c_str()), 0);
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when dir is still empty. The link is removed,
        // not the program it points to.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    CkptProgramUser user;
    std::string dir;
};

TEST_F(CkptProgramRun, RunsAsTheOwnerWithTheArgumentVector) {
    auto argv = ckptProgramArgv(dir, "4711", "/home/ann/ckpt dir", 1, false, CkptParms::CKPT_AND_VACATE);
    unsetenv("QV_ZDCR_LOG");
    CkptProgramResult r = runCkptProgram(user, argv, ckptProgramEnv("/var/log"));
    // The start is checked first, because a wait status says nothing about a program that never
    // ran.
    ASSERT_EQ(r.startErrno, 0) << r.startStep;
    ASSERT_TRUE(WIFEXITED(r.waitStatus)) << r.waitStatus;
    EXPECT_EQ(WEXITSTATUS(r.waitStatus), 0) << r.err;
    auto m = record(r.out);
    EXPECT_EQ(m["arg 0"], dir + "/qv_zdcr-checkpoint");
    EXPECT_EQ(m["arg 1"], "4711");
    EXPECT_EQ(m["arg 2"], "/home/ann/ckpt dir/ckpt_1") << "one argument, spaces and all: no shell";
    EXPECT_EQ(m["arg 3"], "5");
    EXPECT_EQ(m["arg 4"], "-k");
    // count is used because operator[] would insert the missing key.
    EXPECT_EQ(m.count("arg 5"), 0u);
    const std::string ids = std::to_string(user.uid);
    // Searched in the raw output: the three ids are expected on one line, which record() would cut
    // at its first '='.
    EXPECT_NE(r.out.find("uid=" + ids + " gid=" + std::to_string(user.gid) + " euid=" + ids), std::string::npos)
        << r.out;
    EXPECT_EQ(m["groups"].find("0,"), std::string::npos) << "root's groups are gone: " << m["groups"];
    EXPECT_NE(m["groups"], "0");
    EXPECT_EQ(m["pgrp_leader"], "1");
    EXPECT_EQ(m["log"], "/var/log/ckptlog." + std::to_string(r.pid)) << "the child's own pid";
}

TEST_F(CkptProgramRun, BothStreamsAreReadToTheirEnd) {
    auto argv = ckptProgramArgv(dir, "1", "/d", 0, true, CkptParms::CKPT_AND_CONTINUE);
    CkptProgramResult r = runCkptProgram(user, argv, ckptProgramEnv("", {"QV_ZDCR_STANDIN=bigerr"}));
    ASSERT_EQ(r.startErrno, 0) << r.startStep;
    ASSERT_TRUE(WIFEXITED(r.waitStatus));
    EXPECT_EQ(WEXITSTATUS(r.waitStatus), 1);
    // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so a reader that drained one
    // stream before turning to the other could leave both sides waiting.
    EXPECT_EQ(r.err.size(), 1024u * 1024u);
    EXPECT_NE(r.out.find("arg 1=1\n"), std::string::npos);
}

TEST_F(CkptProgramRun, ExitCodesSignalsAndStartFailures) {
    auto argv = ckptProgramArgv(dir, "1", "/d", 0, true, CkptParms::CKPT_AND_CONTINUE);
    CkptProgramResult r = runCkptProgram(user, argv, ckptProgramEnv("", {"QV_ZDCR_STANDIN=exit3"}));
    ASSERT_TRUE(WIFEXITED(r.waitStatus));
    EXPECT_EQ(WEXITSTATUS(r.waitStatus), 3);
    r = runCkptProgram(user, argv, ckptProgramEnv("", {"QV_ZDCR_STANDIN=signal"}));
    // WTERMSIG is meaningful only once WIFSIGNALED holds, hence the ASSERT.
    ASSERT_TRUE(WIFSIGNALED(r.waitStatus));
    EXPECT_EQ(WTERMSIG(r.waitStatus), SIGKILL);

    // A program that is not there: the child says which step failed.
    auto missing = argv;
    // The path stays absolute, so it passes the path check and fails only at the exec.
    missing[0] = dir + "/qv_zdcr-nothing";
    r = runCkptProgram(user, missing, ckptProgramEnv(""));
    EXPECT_EQ(r.startStep, "execve");
    EXPECT_EQ(r.startErrno, ENOENT);
    // A relative path and root are refused before any fork.
    missing[0] = "qv_zdcr-checkpoint";
    r = runCkptProgram(user, missing, ckptProgramEnv(""));
    EXPECT_EQ(r.startStep, "path");
    // A pid of -1 shows that no child was made.
    EXPECT_EQ(r.pid, -1);
    // The argument vector is the good one again, so only the user can cause the refusal.
    CkptProgramUser root{0, 0, "root"};
    r = runCkptProgram(root, argv, ckptProgramEnv(""));
    EXPECT_EQ(r.startStep, "credential");
    EXPECT_EQ(r.pid, -1);
}

}  // namespace
