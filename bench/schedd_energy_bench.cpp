// The schedd's energy functions, measured in one process over the daemon
// object (not a timed test): figures printed, one line each.
//   queue      10,000 messages queued while a handler double takes 50 ms for
//              each file: the latency of each queueing (p50, p99, max);
//   reports    reports written a second by the real handler, one owner's
//              child (RunAsUser) opening each file, as "nobody";
//   admission  steps admitted a second from 8 threads, each naming a tag of
//              20 rows on SQLite (a password look-up, a tag read and a
//              last-used update on fresh connections per step);
//   generate   generation, validation and the write of a tag of 20
//              frequencies on SQLite (median and max of 50);
//   thresholds readThresholds with its interpolation over 100 frequencies
//              (median and max of 1,000);
//   reinit     `qvreinitcmd -l` over 1,000 node files of 20 frequencies, the
//              load into a fresh SQLite database included.
// Runs as root (the owner's child switches to "nobody").
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TxObject.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "energy/QvEnergyTag.h"
#include "schedd/EnergyMsg.h"
#include "schedd/EnergyPerfThreshold.h"
#include "schedd/tests/EnergyFixtures.h"

extern char** environ;

using namespace energytest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCluster = 3;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// 20 frequencies from 1,200,000 up by 100,000; the default is the fifth.
constexpr int kFreqs = 20, kDefaultIndex = 4;
int freqAt(int i) { return 1200000 + 100000 * i; }

std::vector<std::vector<double>> coefficientRows(int n, int defaultIndex) {
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < n; ++i) {
        const double k = static_cast<double>(freqAt(i)) / freqAt(defaultIndex);
        if (i == defaultIndex) rows.push_back({double(freqAt(i)), 0, 0, 0, 0, 0, 0});
        else rows.push_back({double(freqAt(i)), k, 0, 0, 1, 0, 0});
    }
    return rows;
}

// The handler double: 50 ms for each file until told to drop the rest.
struct SlowDaemon : EnergyDaemon {
    std::atomic<bool> fast{false};
    std::atomic<int> handled{0};
    int handle_event_data(EnergyMsg* m) override {
        if (!fast.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++handled;
        m->rel_ref("test");
        return 0;
    }
};

void queueing() {
    SlowDaemon d;
    std::vector<double> lat;
    lat.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        EnergyMsg* m = new EnergyMsg();
        m->get_ref("test");
        m->step_id = ("q." + std::to_string(i) + ".0").c_str();
        const auto t = Clock::now();
        const int rc = d.enQueueEnergyMsg(m);
        lat.push_back(us(Clock::now() - t));
        m->rel_ref("test");
        if (rc != 0) std::printf("queue: message %d refused\n", i);
    }
    const int during = d.handled.load();
    d.fast = true;
    std::printf("queue: 10000 messages, handler 50 ms a file (%d written meanwhile): p50 %.2f us, p99 %.2f us, "
                "max %.2f us\n",
                during, percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0));
    for (int i = 0; i < 600000 && d.handled.load() < 10000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void reports(const std::string& dir) {
    EnergyDaemon d;
    d.energyEnabled(true);
    const std::string out = dir + "/reports";
    fs::create_directories(out);
    chmod(out.c_str(), 0777);
    OwnedStep o("r.1", "nobody");
    o.vars().initialDir = string(out.c_str());
    o.vars().energyDataList = "jobid userid";
    constexpr int n = 1000;
    const auto t = Clock::now();
    for (int i = 0; i < n; ++i) {
        o.vars().energyOutputFile = ("r" + std::to_string(i) + ".txt").c_str();
        d.handleEnergyData(o.step, nullptr);
    }
    // The last file written ends the run (the handler writes in order).
    const std::string last = out + "/r" + std::to_string(n - 1) + ".txt";
    const std::string trailer = "=========================================================\n\n";
    for (int i = 0; i < 600000; ++i) {
        std::ifstream in(last);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(trailer) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double s = us(Clock::now() - t) / 1e6;
    struct stat st{};
    const bool owned = stat(last.c_str(), &st) == 0 && st.st_uid == 65534;
    std::printf("reports: %d files, one owner's child each: %.0f reports/s (%.3f s)%s\n", n, n / s, s,
                owned ? "" : " [the last file is not nobody's]");
}

struct Database {
    TestDataSource src = TestDataSource::sqlite();
    std::unique_ptr<DBConnection> conn;
    bool open() {
        if (!src.ok()) {
            std::printf("no SQLite data source: %s\n", src.why.c_str());
            return false;
        }
        conn = std::make_unique<DBConnection>();
        const int rc = conn->connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
        if ((rc != 0 && rc != 1) || DBSchema::install(*conn) != 0) return false;
        TxObject tx(conn.get());
        TQV_Cluster cl;
        cl.setBitMap(TQV_Cluster::COL_CLUSTER_ID | TQV_Cluster::COL_CLUSTER_NAME);
        cl.clusterID = kCluster;
        cl.cluster_name = "qv_cluster";
        return tx.insert(cl) == 0 && tx.commit() == 0;
    }
};

void admission() {
    Database db;
    if (!db.open()) return;
    {
        TxObject tx(db.conn.get());
        for (int i = 0; i < kFreqs; ++i) {
            TQVR_EnergyPolicyTag t;
            t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
            t.energy_tag_name = "t1";
            t.userid = 65534;
            t.frequency = freqAt(i);
            t.clusterID = kCluster;
            t.job_step_id = "h.1.0";
            t.user_name = "nobody";
            t.last_used_time = 100;
            t.power = freqAt(i) / 10000.0;
            t.energy_saving_pct = i == kDefaultIndex ? 0 : (i - kDefaultIndex) * 0.02;
            t.exec_time = 1000 * freqAt(kDefaultIndex) / freqAt(i);
            t.perf_degrad_pct = i == kDefaultIndex ? 0 : static_cast<double>(freqAt(kDefaultIndex)) / freqAt(i) - 1;
            tx.insert(t);
        }
        tx.commit();
    }
    EnergyDaemon d;
    d.src = &db.src;
    d.localClusterId(kCluster);
    d.coeffs(coefficientRows(kFreqs, kDefaultIndex), freqAt(kDefaultIndex));
    constexpr int threads = 8, per = 250;
    std::atomic<int> refused{0};
    const auto t = Clock::now();
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k)
        pool.emplace_back([&, k] {
            for (int i = 0; i < per; ++i) {
                char id[32];
                std::snprintf(id, sizeof id, "a%d.%d", k, i);
                OwnedStep o(id, "nobody");
                o.vars().energyPolicyTag = "t1";
                o.vars().MaxPerfDecreaseAllowed = 1000;
                if (d.energyAdmission(o.step, o.job, 238) != 0) ++refused;
            }
        });
    for (std::thread& th : pool) th.join();
    const double s = us(Clock::now() - t) / 1e6;
    std::printf("admission: %d steps from %d threads, a tag of %d rows on SQLite: %.0f steps/s (%.3f s, %d refused)\n",
                threads * per, threads, kFreqs, threads * per / s, s, refused.load());
    // Where the time goes: each part alone, from one thread.
    constexpr int n = 200;
    auto each = [&](auto f) {
        const auto a = Clock::now();
        for (int i = 0; i < n; ++i) f();
        return us(Clock::now() - a) / n;
    };
    const double pw = each([] { getpwnam("nobody"); });
    const double rd = each([&] { delete d.readDBEnergyTag(string("t1"), 65534, nullptr, 0); });
    const double up = each([&] { d.updateDBLastUsedTime(string("t1"), 65534, std::time(nullptr)); });
    const double cn = each([&] {
        DBConnection* c = d.create_db_connection();
        if (c != nullptr) c->disconnect();
        delete c;
    });
    std::printf("admission parts, one thread: password look-up %.1f us, tag read %.1f us, last-used update %.1f us "
                "(of each, a fresh connection %.1f us)\n",
                pw, rd, up, cn);
}

void generation() {
    Database db;
    if (!db.open()) return;
    EnergyDaemon d;
    d.src = &db.src;
    d.localClusterId(kCluster);
    d.energyLimits(5000, 1);
    d.coeffs(coefficientRows(kFreqs, kDefaultIndex), freqAt(kDefaultIndex));
    std::vector<double> ms;
    int bad = 0;
    for (int i = 0; i < 50; ++i) {
        OwnedStep o("g." + std::to_string(i), "nobody");
        const std::string name = "nobody.g" + std::to_string(i);
        o.vars().energyPolicyTag = name.c_str();
        o.step->submittedEnergyTag(string(name.c_str()));
        o.step->started(10000);
        o.step->completed(11000);
        o.step->stepPowerConsumption(200);
        o.step->stepCPI(1.0);
        o.step->stepGIPS(2.0);
        o.step->stepGBS(8.0);
        const auto t = Clock::now();
        std::unique_ptr<QvEnergyTag> tag(d.genEnergyTag(o.step));
        const bool ok = tag != nullptr && tag->rows() == static_cast<size_t>(kFreqs) && d.validateETag(tag.get()) &&
                        d.writeDBEnergyTag(*tag) > 0;
        ms.push_back(us(Clock::now() - t) / 1000);
        if (!ok) ++bad;
    }
    std::printf("generate: a tag of %d frequencies generated, checked and written on SQLite: median %.2f ms, max "
                "%.2f ms (%d failed)\n",
                kFreqs, percentile(ms, 0.5), percentile(ms, 1.0), bad);
}

void thresholds(const std::string& dir) {
    EnergyDaemon d;
    d.coeffs(coefficientRows(100, 10), freqAt(10));
    const std::string file = dir + "/thresholds";
    // Three points above the default (slow-downs are negative); the rest is
    // interpolated.
    std::ofstream(file) << "# frequency threshold\n" << freqAt(30) << " -5\n" << freqAt(60) << " -10\n"
                        << freqAt(99) << " -20\n";
    EnergyPerfThreshold t(d);
    std::vector<double> v;
    for (int i = 0; i < 1000; ++i) {
        const auto a = Clock::now();
        t.readThresholds(file.c_str());
        v.push_back(us(Clock::now() - a));
    }
    std::printf("thresholds: readThresholds and linearData over 100 frequencies: median %.1f us, max %.1f us "
                "(%s, %zu thresholds)\n",
                percentile(v, 0.5), percentile(v, 1.0), t.valid ? "valid" : "not valid", t.thresval.size());
}

void reinit(const std::string& dir) {
    Database db;
    if (!db.open()) return;
    const std::string files = dir + "/coeffs";
    fs::create_directories(files);
    std::string hosts, admin = "qv_cluster: type = cluster\n";
    for (int n = 0; n < 1000; ++n) {
        const std::string host = "node" + std::to_string(n);
        std::ofstream f(files + "/coeff.st." + host);
        for (int i = 0; i < kFreqs; ++i) {
            if (i == kDefaultIndex) f << freqAt(i) << ":0,0,0,0,0,0\n";
            else f << freqAt(i) << ":" << 1.0 + n * 1e-4 << ",0.5,1.5,1.0,0.25,0.125\n";
        }
        admin += host + ": type = machine\n";
        hosts += "127.0." + std::to_string(n / 250 + 1) + "." + std::to_string(n % 250 + 1) + " " + host + "\n";
    }
    std::ofstream(dir + "/hosts") << hosts;
    std::ofstream(dir + "/Quarv_admin") << admin;
    std::ofstream(dir + "/Quarv_config") << "ADMIN_FILE = " << dir << "/Quarv_admin\nQUARV_ADMIN = root\n"
                                         << "RESOURCE_MGR_LIST = node0\n";
    std::ofstream(dir + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << dir << "/Quarv_config\nQuarvDB = "
                                      << db.src.dsn << "\n";
    std::vector<std::string> env{"QV_MASTER_CFG=" + dir + "/Quarv.cfg", "QV_HOSTS_FILE=" + dir + "/hosts",
                                 "QV_NODE_NAME=node0", "QV_SYSROOT=" + dir + "/sys", "LANG=C"};
    std::vector<std::string> words{QV_QVREINITCMD, "-l", files};
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/reinit.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const auto t = Clock::now();
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) waitpid(pid, &status, 0);
    const double s = us(Clock::now() - t) / 1e6;
    posix_spawn_file_actions_destroy(&fa);
    TxObject tx(db.conn.get());
    TQVR_EnergyCoEfficients co;
    const int rows = tx.count(co);
    std::printf("reinit: qvreinitcmd -l over 1000 node files of %d frequencies: %.3f s, exit %d, %d rows stored\n",
                kFreqs, s, WIFEXITED(status) ? WEXITSTATUS(status) : -1, rows);
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::printf("schedd_energy_bench: runs as root (the owner's child switches to nobody)\n");
        return 1;
    }
    char tmpl[] = "/tmp/schedd-energy-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    chmod(dir.c_str(), 0755);
    QvConfigReader::install();
    RkDaemon::addEnergyKeywords();
    ConfigFiles files;
    files.config("\n");
    files.master("QuarvUserid = root\nQuarvConfig = " + files.path("Quarv_config") + "\n");
    QvConfig cfg{"EnergyBench"};
    cfg.read();
    queueing();
    reports(dir);
    admission();
    generation();
    thresholds(dir);
    reinit(dir);
    QvConfigReader::reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
