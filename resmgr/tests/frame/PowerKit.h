/*
 * Builds a private directory tree per test process, points the system prefix and the hosts file at
 * it, then creates a daemon, reads a generated configuration and gives each node a known power
 * state. Both peers listen before their stream queues are made, because the queues need the port
 * numbers. A test normally runs the probe, notes the report count, triggers an action, and then
 * asks for the reports after that count; that call waits on the central manager's peer and decodes
 * each body. Teardown drops the daemon before the configuration and the files it works with.
 */
#pragma once
// What the power tests share: a system prefix of their own with the power
// command's stand-in installed in it, four nodes of one region in machine
// groups from a configuration, a peer playing the central manager (259) and
// one playing this daemon's own queue (258), and readers of what they got.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/MachineLock.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "standins/peer/Peer.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"

namespace powerkit {

// The order matters: SetUp hands out host numbers along this list and takes the first three
// characters of each name as its alias, so pwa.pw.test becomes pwa with last octet 161 and
// pwd.pw.test becomes pwd with 164.
inline const std::vector<std::string>& nodes() {
    static const std::vector<std::string> n = {"pwa.pw.test", "pwb.pw.test", "pwc.pw.test", "pwd.pw.test"};
    return n;
}

// The daemon with energy capping switched by the test.
class PowerDaemon : public ResMgrDaemon {
public:
    // Timers stop here while the object is still a PowerDaemon; by the time the base destructor
    // runs, a timer callback would no longer reach the override below or the capping flag.
    ~PowerDaemon() override { stopTimers(); }
    bool EnergyCappingOn() override { return capping; }
    bool capping = false;
};

// states[i] belongs to nodes[i]. Trust the lists only when ok is true, since a body that breaks
// off leaves them partly filled.
struct Report {
    std::vector<std::string> nodes;
    std::vector<int> states;
    bool ok = false;
};

// A 259 to the central manager: the count, the names, one state per name.
inline Report report259(const Received& r) {
    // A count of 2 is followed by two names and then two states, not by pairs. Both loops stop at
    // the first failed read, so a wrong count cannot keep them running, and atEnd() rejects bytes
    // left over.
    Report out;
    BodyReader b = r.reader();
    const int n = b.readInt();
    for (int i = 0; i < n && b.ok(); ++i) out.nodes.push_back(b.readString());
    for (int i = 0; i < n && b.ok(); ++i) out.states.push_back(b.readInt());
    out.ok = b.ok() && b.atEnd();
    return out;
}

class PowerFixture : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart; ids get reused, so a
        // tree left by an earlier run is removed first.
        root_ = std::filesystem::temp_directory_path() / ("qv-power-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "opt/vantor/bin");
        std::filesystem::create_directories(state_dir() / "state");
        std::filesystem::create_directories(state_dir() / "error");
        std::filesystem::create_directories(state_dir() / "freeze");
        std::filesystem::copy_file(QV_VOLTNODE_BIN, root_ / "opt/vantor/bin/voltnode");
        SysRoot::set(root_.c_str());
        // The call above sets the prefix inside this process; the environment variable carries it
        // to child processes, which inherit it.
        setenv("QV_SYSROOT", root_.c_str(), 1);
        hosts_ = root_ / "hosts";
        {
            // The inner block closes the stream, so the whole file is on disk before its path is
            // published below.
            std::ofstream h(hosts_);
            int a = 161;
            for (const std::string& n : nodes()) h << "127.0.0." << a++ << " " << n << " " << n.substr(0, 3) << "\n";
            h << "127.0.0.97 pwcm\n127.0.0.98 pwself\n";
        }
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        d_ = std::make_unique<PowerDaemon>();
        files_ = std::make_unique<ConfigFiles>();
        files_->config("ADMIN_FILE = Quarv_admin\n");
        // All four nodes join pwg1, which leaves pwg2 a group without machines.
        std::string admin = "pwg1: type = machine_group\npwg2: type = machine_group\n";
        for (const std::string& n : nodes()) admin += n + ": type = machine\n  machine_group = pwg1\n";
        files_->admin(admin);
        QvConfigReader::install();
        QvConfig cfg;
        ASSERT_EQ(QvConfigReader::read(cfg), 1);
        for (const std::string& n : nodes()) {
            QvMachine* m = machine(n);
            // The common starting point: every node is an idle startd host without a schedd,
            // powered and with no change pending. Tests depart from this.
            m->setMyRegion("pwr");
            m->set_startd_runs_here(1);
            m->set_schedd_runs_here(0);
            m->set_startd_state("Idle");
            m->PowerFlags(PowerWorking);
            m->PendingState(false);
            m->set_power_management_policy("all");
        }
        d_->_s3_support = true;
        ResMgrDaemon::PowerSettings ps;
        d_->setPowerSettings(ps);
        const int cport = cm_.listenTcp("127.0.0.97");
        ASSERT_GT(cport, 0);
        Machine* cmm = Machine::get_machine("pwcm");
        cmm->setVersion(238);
        d_->setNegotiatorQueue(new MachineStreamQueue("negotiator", cport, AfInet, MachineQueue::QV_TOL), cmm);
        const int sport = self_.listenTcp("127.0.0.98");
        ASSERT_GT(sport, 0);
        Machine* self = Machine::get_machine("pwself");
        self->setVersion(238);
        d_->setResourceManagerQueue(new MachineStreamQueue("resd", sport, AfInet, MachineQueue::QV_TOL), self);
    }
    void TearDown() override {
        // The daemon goes first, which stops its timers while the configuration, the files and the
        // peers are still there.
        d_.reset();
        QvConfigReader::reset();
        QvConfig::this_cluster = nullptr;
        files_.reset();
        SysRoot::set(nullptr);
        unsetenv("QV_SYSROOT");
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove_all(root_);
    }

    static QvMachine* machine(const std::string& n) { return QvMachine::get_machine(n.c_str()); }
    std::filesystem::path state_dir() const { return root_ / "var/lib/voltnode"; }
    // A stand-in file under its state directory ("state/pwa", "fail", ...).
    void standin(const std::string& file, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the new content is
        // complete when this returns. Earlier content is replaced, not appended to.
        std::ofstream(state_dir() / file, std::ios::trunc) << text << "\n";
    }
    // A journal that does not exist yet reads as an empty string.
    std::string journal() const {
        std::ifstream f(state_dir() / "journal");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The probe finds the stand-in; the command lines name it from then on.
    void probe() {
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        ASSERT_EQ(d_->check_voltnode(), 1) << log.take();
    }
    std::string tool() const { return (root_ / "opt/vantor/bin/voltnode").string(); }

    // The reports the central manager has after `before` ones, once there are n more.
    std::vector<Report> reports(size_t before, size_t n) {
        // With before = 2 and n = 1 this waits for three reports, skips the first two and decodes
        // the third. A timeout gives an empty list, and reports beyond n that have already arrived
        // are returned too, so callers should check the size.
        std::vector<Report> out;
        if (!cm_.waitForCount(before + n, SendChgPowerStateRetCodeCmd)) return out;
        size_t seen = 0;
        for (const Received& r : cm_.received()) {
            if (r.command != SendChgPowerStateRetCodeCmd) continue;
            if (seen++ >= before) out.push_back(report259(r));
        }
        return out;
    }
    // Take this before the action under test and pass it to reports() as `before`.
    size_t reportCount() const {
        size_t n = 0;
        for (const Received& r : cm_.received()) n += r.command == SendChgPowerStateRetCodeCmd ? 1 : 0;
        return n;
    }

    std::filesystem::path root_, hosts_;
    std::unique_ptr<PowerDaemon> d_;
    std::unique_ptr<ConfigFiles> files_;
    Peer cm_, self_;
};

}  // namespace powerkit
