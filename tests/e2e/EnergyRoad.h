#pragma once
// What the energy tests across programs share: a fresh SQLite data source
// holding the cluster and its coefficients, and two nodes on loopback, each
// brought up by its master, with the master file naming that data source.
// node1 runs the central manager stand-in, the resource manager and the
// schedd; node2 a startd whose energy readings come from the energy test
// input file. The coefficients switch the schedd's energy functions on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_class/DBCondition.h"
#include "base_class/DBConnection.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TxObject.h"
#include "resmgr/tests/ResMgrProgram.h"
#include "testing/TestDataSource.h"
#include "tests/e2e/E2eCluster.h"
#include "tests/e2e/RoadFixtures.h"
#include "util/DebugFlags.h"

namespace energyroad {

namespace fs = std::filesystem;

inline E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM, QV_MAILDROP_PROGRAM,
            QV_MASTER_BIN,         QV_RESMGR_BIN, QV_FAKEDAEMON};
}

constexpr size_t kNode1 = 0, kNode2 = 1;
constexpr int kCluster = 7;
constexpr int kDefault = 2000000, kLow = 1600000, kHigh = 2400000;

inline bool waitUntil(const std::function<bool()>& cond, int seconds = 300) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

inline bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The energy test input the startd reads: the energy counter (µJ) and the
// hardware counters of the step's processes.
inline void writeReadings(const std::string& path, unsigned long long energy_uj, unsigned long long cycles,
                   unsigned long long instructions, unsigned long long membytes) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp) << "energy_uj " << energy_uj << "\nhw_cycles " << cycles << "\nhw_instructions "
                       << instructions << "\nhw_membytes_xferred " << membytes << "\n";
    fs::rename(tmp, path);
}

struct Db {
    TestDataSource src = TestDataSource::sqlite();
    std::unique_ptr<DBConnection> open() const {
        auto c = std::make_unique<DBConnection>();
        const int rc = c->connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
        EXPECT_TRUE(rc == 0 || rc == 1) << c->lastError().c_str();
        return c;
    }
    // The schema, the cluster and (when asked) its coefficients: the default
    // frequency (all six 0), one below it and one above it. Power and time
    // scale with the frequency (the low one twice slower per cycle), so the
    // generated tag is plausible.
    void fill(bool coefficients = true) {
        rmtest::installCluster(src, kCluster);
        if (!coefficients || ::testing::Test::HasFatalFailure()) return;
        auto c = open();
        TxObject tx(c.get());
        rmtest::insertCoefficients(
            tx, kCluster,
            {{double(kLow), 0.8, 0, 0, 2, 0, 0}, {double(kDefault), 0, 0, 0, 0, 0, 0}, {double(kHigh), 1.2, 0, 0, 1, 0, 0}});
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(tx.commit(), 0);
    }
    struct TagRow {
        int frequency = 0;
        double saving = 0, degradation = 0, power = 0;
        int time = 0;
        int64_t last = 0;
        std::string step;
    };
    std::vector<TagRow> tagRows(const std::string& name, uid_t uid) const {
        std::vector<TagRow> out;
        auto c = open();
        TxObject tx(c.get());
        TQVR_EnergyPolicyTag t;
        t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
        DBCondition cond;
        cond.equals("energy_tag_name", name).equals("userid", static_cast<int>(uid));
        if (tx.query(t, cond) != 0) return out;
        while (tx.fetch(t) == 0)
            out.push_back({t.frequency, t.energy_saving_pct, t.perf_degrad_pct, t.power, t.exec_time,
                           t.last_used_time, std::string(t.job_step_id.c_str())});
        return out;
    }
    // The tag's last used time set back, so that a later use shows.
    void setLastUsed(const std::string& name, uid_t uid, int64_t when) {
        auto c = open();
        TxObject tx(c.get());
        TQVR_EnergyPolicyTag t;
        t.setBitMap(TQVR_EnergyPolicyTag::COL_LAST_USED_TIME);
        t.last_used_time = when;
        DBCondition cond;
        cond.equals("energy_tag_name", name).equals("userid", static_cast<int>(uid));
        ASSERT_EQ(tx.update(t, cond), 0) << tx.lastError().c_str();
        ASSERT_EQ(tx.commit(), 0);
    }
};

// The cluster of the road, up, with the schedd's energy functions on.
struct Road {
    Db db;
    E2eCluster c;
    std::string readings, maxFrequencyFile;
    // node1 is 127.0.0.<first + 1>, node2 127.0.0.<first + 2>.
    explicit Road(int first) : c(E2eCluster::Mode::Loopback, {central(), startdOnly()}, programs(), first) {}
    static E2eCluster::Roles central() {
        E2eCluster::Roles r;
        r.cm = r.resmgr = r.schedd = true;
        return r;
    }
    static E2eCluster::Roles startdOnly() {
        E2eCluster::Roles r;
        r.startd = true;
        return r;
    }
    std::string log(size_t node, const char* which) const { return c.nodeLog(node, which); }
    std::string scheddLog() const { return E2eCluster::read(log(kNode1, "ScheddLog")); }
    bool start(bool coefficients = true) {
        if (!db.src.ok()) return false;
        db.fill(coefficients);
        if (testing::Test::HasFailure()) return false;
        setenv("QV_HOSTS_FILE", c.hostsFile().c_str(), 1);
        // The data source for the energy functions; the configuration itself
        // still comes from the files (no configurator reads the database).
        c.master_extra = "QuarvDB = " + db.src.dsn + "\n";
        c.cfg_program = c.root() + "/no-configurator";
        // The commands connect from 127.0.0.1 with node1's credential.
        c.hosts_extra = "127.0.0.1 node1\n";
        // node2's measurements: an empty system root (no energy modules), so
        // the startd reads the test input.
        const fs::path sysroot = fs::path(c.root()) / "sysroot2";
        fs::create_directories(sysroot);
        // One CPU with frequency controls, which the startd caps for an
        // energy-aware step.
        const fs::path cpufreq = sysroot / "sys/devices/system/cpu/cpu0/cpufreq";
        fs::create_directories(cpufreq);
        std::ofstream(cpufreq / "scaling_governor") << "performance\n";
        std::ofstream(cpufreq / "scaling_min_freq") << "1200000\n";
        std::ofstream(cpufreq / "scaling_max_freq") << "2600000\n";
        maxFrequencyFile = (cpufreq / "scaling_max_freq").string();
        readings = c.root() + "/readings2";
        writeReadings(readings, 1000000000ULL, 0, 0, 0);
        c.nodeEnv(kNode2).push_back("QV_SYSROOT=" + sysroot.string());
        c.nodeEnv(kNode2).push_back("QUARV_ENERGY_INPUT_FILE=" + readings);
        c.config_extra = "ENERGY_MIN_EXEC_TIME = 1\nSTARTD_DEBUG = " + std::to_string(D_FULLDEBUG) +
                         "\nRESOURCE_MGR_DEBUG = " + std::to_string(D_FULLDEBUG) + "\n";
        return c.startMasters();
    }
    ~Road() {
        c.stopAll();
        if (testing::Test::HasFailure()) {
            c.keep();
            ADD_FAILURE() << "kept " << c.root();
        }
    }
};

// A job of the owner that waits for the test's go (the file "go" in its
// directory), then runs two seconds more, so the step's readings span a
// change the test makes.
inline RoadJob energyJob(E2eCluster& c, const TestUser& u, const std::string& tag) {
    RoadJob job(c, u,
                "#!/bin/sh\ni=0\nwhile [ ! -e go ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\nsleep 2\n"
                "echo ran\n");
    job.spec.energyTag = tag;
    job.spec.sharingType = 3;
    job.spec.energyOutputFile = "energy.out";
    job.spec.energyDataList = "jobname jobid userid";
    return job;
}

}  // namespace energyroad
