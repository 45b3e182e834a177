#pragma once
// The resource manager program as a test's child on a configuration database:
// the cluster's row and coefficient rows put in, the program started with the
// master's command line (no shell) and stopped by its pid alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TxObject.h"
#include "testing/TestDataSource.h"

namespace rmtest {

// The schema and the cluster's row ("qv_cluster"), in one transaction of
// its own.
inline void installCluster(const TestDataSource& db, int cluster) {
    DBConnection c;
    const int rc = c.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), db.schema.c_str());
    ASSERT_TRUE(rc == 0 || rc == 1) << c.lastError().c_str();
    ASSERT_EQ(DBSchema::install(c), 0) << c.lastError().c_str();
    TxObject tx(&c);
    TQV_Cluster cl;
    cl.setBitMap(TQV_Cluster::COL_CLUSTER_ID | TQV_Cluster::COL_CLUSTER_NAME);
    cl.clusterID = cluster;
    cl.cluster_name = "qv_cluster";
    ASSERT_EQ(tx.insert(cl), 0) << tx.lastError().c_str();
    ASSERT_EQ(tx.commit(), 0);
}

// Coefficient rows of the cluster, each {frequency, a, b, c, d, e, f}; the
// caller commits.
inline void insertCoefficients(TxObject& tx, int cluster, const std::vector<std::vector<double>>& rows) {
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 7u);
        TQVR_EnergyCoEfficients co;
        co.setBitMap(0xff);
        co.frequency = static_cast<int>(r[0]);
        co.clusterID = cluster;
        co.coeff_a = r[1];
        co.coeff_b = r[2];
        co.coeff_c = r[3];
        co.coeff_d = r[4];
        co.coeff_e = r[5];
        co.coeff_f = r[6];
        ASSERT_EQ(tx.insert(co), 0) << tx.lastError().c_str();
    }
}

// Starts program as the master does (-f, the communication and log
// directories) with env as its whole environment besides PATH and TZ, and
// QV_CATALOG passed on when this process has it. Its output and error go to
// output, appended or from its start. The child's pid, or -1.
inline pid_t startResMgr(const std::string& program, const std::string& comm, const std::string& logDir,
                         std::vector<std::string> env, const std::string& output, bool append = true) {
    std::vector<std::string> words{program, "-f", "-c", comm, "-C", logDir};
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    if (const char* c = std::getenv("QV_CATALOG")) env.push_back(std::string("QV_CATALOG=") + c);
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The exit code (128 + signal) of pid, or -1 before it ended.
inline int exitCode(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// SIGTERM to pid and its exit code (128 + signal); killed after `seconds`
// without an end, -1.
inline int stopProgram(pid_t pid, int seconds) {
    kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const int code = exitCode(pid);
        if (code >= 0) return code;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace rmtest
