#pragma once
// What the region manager's in-process tests share: a daemon object on a
// loopback listener with a configuration of two regions, a peer playing
// the resource manager on the daemon's resource manager queue, startds as
// peer connections from their own addresses, and the reports the startd's
// own encoder writes.
//
// north: managed by rgm (this node); rgs1 (its group's region) and rgs2
// (its own stanza) report here. south: rgs3 in group gs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "util/testing/RunProgram.h"

namespace regmgrkit {

using Bytes = std::vector<unsigned char>;

// The machine record as a startd's pre-encoded buffer carries it.
inline Bytes encoded(QvMachine* m, int command) {
    datum d{};
    {
        QvStream s(&d, XDR_ENCODE);
        s.routeFlag(OutboundTransAction::makeRouteFlag(QV_XactStartd, QV_XactRegMgr, command));
        Element* e = m;
        EXPECT_TRUE(s.route(e));
        EXPECT_TRUE(s.xdrbuf_flush());
    }
    Bytes b(d.dptr, d.dptr + d.dsize);
    std::free(d.dptr);
    return b;
}

const char* const kAdmin =
    "rgm: type = machine\n  region = north\n  machine_group = gn\n"
    "rgs1: type = machine\n  machine_group = gn\n"
    "rgs2: type = machine\n  region = north\n  machine_group = gx\n"
    "rgs3: type = machine\n  machine_group = gs\n"
    "rgrm: type = machine\n"
    "gn: type = machine_group\n  region = north\n"
    "gx: type = machine_group\n"
    "gs: type = machine_group\n  region = south\n"
    "north: type = region\n  region_mgr_list = rgm\n"
    "south: type = region\n  region_mgr_list = rgs3\n";

// Runs body as a local transaction of the machine, after everything queued
// there before it.
class Probe : public OutboundTransAction {
public:
    explicit Probe(std::function<void()> body = nullptr) : OutboundTransAction(0, SockStream), body_(std::move(body)) {}
    void do_command() override {
        if (body_) body_();
        done.set_value();
    }
    std::promise<void> done;

private:
    std::function<void()> body_;
};

inline bool drained(QvMachine* m) {
    auto* p = new Probe;
    std::future<void> f = p->done.get_future();
    if (!m->queueLocal(p)) return false;
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// An empty record of a command nobody else sends: once the resource
// manager's peer has it, everything queued before it has arrived.
constexpr int SentinelCmd = 991;
class Sentinel : public OutboundTransAction {
public:
    Sentinel() : OutboundTransAction(SentinelCmd, SockStream) {}
    void do_command() override {
        stream->encode();
        stream->endofrecord(TRUE);
    }
};

inline size_t count(const Peer& p, int command) {
    size_t n = 0;
    for (const Received& r : p.received()) n += r.command == command ? 1 : 0;
    return n;
}

// The settable clock of the daemon's timers.
inline time_t fake_now = 0;
inline time_t fakeClock() { return fake_now; }

class RegionFixture : public testing::Test {
protected:
    void SetUp() override {
        hosts_ = std::filesystem::temp_directory_path() / ("qv-regmgr-hosts-" + std::to_string(getpid()));
        std::ofstream(hosts_) << "127.0.0.1 rgm\n127.0.0.161 rgs1\n127.0.0.162 rgs2\n127.0.0.163 rgs3\n"
                                 "127.0.0.164 rgrm\n127.0.0.165 rgrm2\n";
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        HostResolver::setLocalName("rgm");
        fake_now = time(nullptr);
        RegMgrDaemon::clock = &fakeClock;
        d_ = std::make_unique<RegMgrDaemon>();
        d_->registerCommands();
        files_.config("ADMIN_FILE = Quarv_admin\nRESOURCE_MGR_LIST = rgrm rgrm2\n" + extraConfig());
        files_.admin(kAdmin + extraAdmin());
        QvConfigReader::install();
        RegMgrDaemon::addKeywords();
        ASSERT_EQ(QvConfigReader::read(cfg_), 1);
        d_->applyRegions();
        auto* li = new InetListenInfo(0, "test");
        ASSERT_EQ(d_->startListener(li), 0);
        port_ = li->port();
        rm_port_ = rm_.listenTcp("127.0.0.164");
        ASSERT_GT(rm_port_, 0);
        rm_.on(RegmgrInfoTransaction, [](Exchange& x) { x.answer(1); });
        // The coefficient download an announcement queues: nothing to hand.
        rm_.on(GetEnergyCoEfficientsCmd, [](Exchange& x) { x.answer(-1); });
        rm_machine_ = Machine::get_machine("rgrm");
        d_->setResourceManagerQueue(new MachineStreamQueue("resd", rm_port_, AfInet, MachineQueue::QV_TOL),
                                    rm_machine_);
        for (const char* n : {"rgs1", "rgs2", "rgs3"}) {
            RegMgrMachine* m = rec(n);
            m->status_flags = 0;
            m->changeBits().resetChangeBits();
        }
    }
    void TearDown() override {
        d_->setResourceManagerQueue(nullptr, nullptr);
        d_.reset();
        RegMgrDaemon::clock = nullptr;
        QvConfigReader::reset();
        QvConfig::this_cluster = nullptr;
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
        for (const std::string& f : files_out_) std::filesystem::remove(f);
    }

    // What a fixture adds to the configuration and the administration file.
    virtual std::string extraConfig() { return ""; }
    virtual std::string extraAdmin() { return ""; }

    static RegMgrMachine* rec(const char* name) { return dynamic_cast<RegMgrMachine*>(QvMachine::get_machine(name)); }

    // The machine report the startd's encoder writes for its region manager.
    Bytes report(const char* name, const char* group, std::vector<std::string> words = {}) {
        const std::string out = (std::filesystem::temp_directory_path() /
                                 ("qv-regmgr-report-" + std::to_string(getpid()) + "-" + std::to_string(files_out_.size())))
                                    .string();
        files_out_.push_back(out);
        words.insert(words.begin(), {QV_STARTD_REPORT_BIN, "out=" + out, std::string("name=") + name,
                                     std::string("group=") + group, "dest=2"});
        EXPECT_EQ(qvtest::runProgram(words), 0);
        std::ifstream f(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    // One counted byte string holding bytes.
    static Outgoing buffered(int command, const Bytes& bytes) {
        return Outgoing(command).from(QV_XactStartd).to(QV_XactRegMgr).put([bytes](QvStream& s) {
            datum d;
            d.dsize = static_cast<int>(bytes.size());
            d.dptr = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.data()));
            return s.route(&d) != 0;
        });
    }

    // Sends o from address (127.0.0.<n>), ends the conversation and waits
    // until the daemon closed it: the transaction has run.
    void sendFrom(int n, const Outgoing& o) {
        const std::string from = "127.0.0." + std::to_string(n);
        auto c = PeerConnection::tcp("127.0.0.1", port_, from.c_str(), 20);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(o));
        c->endOfTransmission();
        ASSERT_TRUE(c->waitClosed(20000));
    }
    // A startd report from rgs<n>, and its local transaction run.
    void reportFrom(int n, const Outgoing& o) {
        sendFrom(160 + n, o);
        ASSERT_TRUE(drained(rec(("rgs" + std::to_string(n)).c_str())));
    }

    // Everything queued to the resource manager before has arrived.
    void rmDrained() {
        const size_t before = count(rm_, SentinelCmd);
        d_->queueResourceManager(new Sentinel);
        ASSERT_TRUE(rm_.waitForCount(before + 1, SentinelCmd));
    }
    void tick() { d_->forward_startd_update_thread.IntervalAction(); }

    std::filesystem::path hosts_;
    ConfigFiles files_;
    QvConfig cfg_;
    std::unique_ptr<RegMgrDaemon> d_;
    int port_ = 0;
    Peer rm_;
    int rm_port_ = 0;
    Machine* rm_machine_ = nullptr;
    std::vector<std::string> files_out_;
};

}  // namespace regmgrkit
