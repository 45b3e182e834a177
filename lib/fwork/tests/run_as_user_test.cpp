// Work as another user runs in a child that dropped to the user's ids; the
// process itself never switches its effective user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fwork/NetProcess.h"
#include "fwork/RunAsUser.h"
#include "thread/tests/LogCapture.h"

namespace {

// Runs a function and a program under unprivileged ids and checks from the parent what came back:
// the result, the descriptor, the wait status and the owner of the files made. The tests share a
// fixture that needs root and gives each a temporary directory. The last test calls the
// effective-id switches directly and expects both effective ids to stay 0 whatever is asked.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class AsRoot : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        char dir[] = "/tmp/fwork-runas-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        ASSERT_EQ(chmod(dir, 0755), 0);  // the user must reach what is inside
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped or failed; dir_ is then empty and there is nothing
        // to remove.
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    std::string dir_;
};

TEST_F(AsRoot, FunctionCreatesAFileOwnedByTheUser) {
    struct Case {
        mode_t dir_mode;
        bool created;
    } cases[] = {{0777, true}, {0700, false}};
    int n = 0;
    for (const Case& c : cases) {
        std::string sub = dir_ + "/d" + std::to_string(n++);
        ASSERT_EQ(mkdir(sub.c_str(), c.dir_mode), 0);
        // mkdir's mode is cut by the umask: 0777 under 022 would become 0755 and the user could
        // not create the file. chmod sets the exact mode.
        ASSERT_EQ(chmod(sub.c_str(), c.dir_mode), 0);
        std::string file = sub + "/out";
        // Neither case expects -7, so a value that call leaves unset shows up.
        int result = -7, fd = -7;
        int rc = RunAsUser::call(
            kNobody, kNogroup,
            [&](int& out) {
                // The descriptor goes back through out and the return value through result. The
                // child's errno is not visible to the parent, so a failure is returned as a
                // negative number, here -EACCES.
                out = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                return out >= 0 ? static_cast<int>(getuid()) : -errno;
            },
            result, fd);
        // rc tells whether the child could be run, not whether its function succeeded; it is 0
        // even when the open is refused.
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(geteuid(), 0u) << "the parent's user did not change";
        if (!c.created) {
            EXPECT_EQ(result, -EACCES);
            EXPECT_EQ(fd, -1);
            continue;
        }
        EXPECT_EQ(result, static_cast<int>(kNobody));
        ASSERT_GE(fd, 0) << "the child's descriptor came back";
        // The later size of 1 proves that this descriptor refers to the file the child created.
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNogroup);
        EXPECT_EQ(st.st_size, 1);
    }
}

TEST_F(AsRoot, ProgramRunsAsTheUser) {
    // The user creates the file in this directory itself, and the fixture's 0755 lets others in
    // but not write.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    std::string file = dir_ + "/touched";
    char* argv[] = {const_cast<char*>("touch"), const_cast<char*>(file.c_str()), nullptr};
    int status = -1;
    ASSERT_EQ(RunAsUser::program(kNobody, kNogroup, "/usr/bin/touch", argv, status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);

    char* missing[] = {const_cast<char*>("none"), nullptr};
    ASSERT_EQ(RunAsUser::program(kNobody, kNogroup, "/nonexistent/program", missing, status), 0);
    // A program that cannot be executed is not an error of the call: it returns 0 and the child
    // exits with 127.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

TEST_F(AsRoot, EffectiveUserSwitchesKeepRootAndRefuseOthers) {
    // Asking for id 0 succeeds quietly. Any other id is refused with -1 and a log line, and a
    // foreign group alone is enough, as the last entry shows.
    struct Case {
        int (*call)();
        int rc;
        bool logged;
    } cases[] = {
        {[] { return NetProcess::setEuid(0); }, 0, false},
        {[] { return NetProcess::unsetEuid(); }, 0, false},
        {[] { return NetProcess::setEuidEgid(0, 0); }, 0, false},
        {[] { return NetProcess::unsetEuidEgid(); }, 0, false},
        {[] { return NetProcess::setEuid(kNobody); }, -1, true},
        {[] { return NetProcess::setEuidEgid(kNobody, kNogroup); }, -1, true},
        {[] { return NetProcess::setEuidEgid(0, kNogroup); }, -1, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(c.call(), c.rc) << n;
        EXPECT_EQ(geteuid(), 0u) << n;
        EXPECT_EQ(getegid(), 0u) << n;
        EXPECT_EQ(log.take().find("Refusing") != std::string::npos, c.logged) << n;
        ++n;
    }
}

}  // namespace
