// qvrchgmstat against the real resource manager of a one-node cluster whose
// power command is the stand-in: a host the resource manager does not know
// gets the manager's failure text (never the empty text of success), and
// the command prints it as a failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/E2eCluster.h"

extern char** environ;

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            "",                    QV_RESMGR_BIN, ""};
}

struct Ran {
    int code = -1;
    std::string out, err;
};

// words run to their end with this process's environment, standard output
// and error in files of dir.
Ran run(const std::vector<std::string>& words, const std::string& dir) {
    std::vector<std::string> copy(words);
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Ran r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = E2eCluster::read(dir + "/run.out");
    r.err = E2eCluster::read(dir + "/run.err");
    return r;
}

}  // namespace

TEST(PowerCluster, AHostTheResourceManagerDoesNotKnowIsAFailure) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the daemons as root";
    E2eCluster c(40, programs());
    // The system's own files as they are, but the power command is the
    // stand-in, with its state under the run's root.
    const std::string sys = c.root() + "/sysroot";
    std::filesystem::create_directories(sys + "/opt/vantor/bin");
    std::filesystem::create_directories(sys + "/var/lib/voltnode");
    for (const char* d : {"proc", "sys", "dev", "sbin"}) std::filesystem::create_directory_symlink("/" + std::string(d), sys + "/" + d);
    std::filesystem::create_directory_symlink("/var/run", sys + "/var/run");
    std::filesystem::create_symlink(QV_VOLTNODE_BIN, sys + "/opt/vantor/bin/voltnode");
    c.env_extra = {"QV_SYSROOT=" + sys};
    // A name in the hosts file that is no machine of the cluster.
    c.hosts_extra = "127.0.0.250 ghost\n";
    ASSERT_TRUE(c.start()) << c.why() << c.resmgrLogText();

    setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
    setenv("QV_MASTER_CFG", (c.root() + "/etc/Quarv.cfg").c_str(), 1);
    setenv("QV_CLUSTER_SECRET_FILE", c.secretFile().c_str(), 1);
    setenv("QV_NODE_NAME", c.name().c_str(), 1);
    // In an IPC namespace of its own: the configurator it runs makes no
    // segment in this machine's.
    const Ran r = run({"/usr/bin/unshare", "--ipc", QV_QVRCHGMSTAT_BIN, "-h", "ghost", "-m", "suspend"}, c.root());
    unsetenv("QV_MASTER_CFG");
    unsetenv("QV_NODE_NAME");
    EXPECT_EQ(r.code, 1) << r.out << r.err << c.resmgrLogText();
    EXPECT_EQ(r.out, "qvrchgmstat: The following nodes failed to suspend:\n\n"
                     "    ghost : is not a machine of this cluster\n\n")
        << r.err << c.resmgrLogText();
    c.stopAll();
    EXPECT_TRUE(c.leftProcesses().empty());
    if (testing::Test::HasFailure()) c.keep();
}
