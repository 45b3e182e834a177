// Everything that walks the machines' adapter lists at once against an
// in-process region manager: eight senders' heartbeats, adapter lists (120),
// startd reports (20), moves (201) and resource manager notices (193), the
// 206s the sending thread builds, status runs, and rereads that rebuild every
// machine's adapter list. Nothing may crash or hang, and the daemon still
// serves after it.
#include <future>
#include <thread>

#include "config/QvConfigReadLock.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "regmgr/tests/HeartbeatKit.h"
#include "standins/peer/PeerDatagram.h"

using namespace regmgrkit;

namespace {

Bytes heartbeat(const std::string& address) {
    Bytes payload = {'Q', 'V', '_', 'H', 'B', '\n'};
    payload.insert(payload.end(), address.begin(), address.end());
    payload.push_back('\0');
    Bytes out;
    EXPECT_TRUE(DatagramAuth::seal(*ClusterSecret::process(), payload.data(), payload.size(), time(nullptr), out));
    return out;
}

// Polls cond until it holds; generous, since the suite also runs under the
// sanitizers on a busy machine.
template <class F>
bool within(F cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string address(int subnet, int n) { return "127.0." + std::to_string(subnet) + "." + std::to_string(n); }

}  // namespace

class LockOrder : public HeartbeatFixture {
protected:
    void SetUp() override {
        HeartbeatFixture::SetUp();
        cm_port_ = cm_.listenTcp("127.0.0.165");
        ASSERT_GT(cm_port_, 0);
        rm_.on(SendHeartbeatStatusCmd, [](Exchange& x) { x.answer(1); });
        cm_.on(SendHeartbeatStatusCmd, [](Exchange& x) { x.answer(1); });
        d_->setNegotiatorQueue(new MachineStreamQueue("cm", cm_port_, AfInet, MachineQueue::QV_TOL),
                               Machine::get_machine("rgrm2"));
        // Interfaces go down after one quiet second, so the status runs and
        // the heartbeats keep changing them and the 206s keep coming.
        settings(1, 0);
        for (int n = 1; n <= 3; ++n) {
            const std::string name = "rgs" + std::to_string(n);
            RegMgrMachine* m = rec(name.c_str());
            m->adapterList().clearList();
            m->addAdapter(adapter("eth0", address(1, n).c_str()));
            m->addAdapter(adapter("eth1", address(2, n).c_str()));
            lists_.push_back(encoded(m, SendAllAdapters));
            reports_.push_back(report(name.c_str(), n == 3 ? "gs" : "gn"));
        }
        ownInterfaces();
        // The heartbeat code's clock is the system's from here on: the
        // threads of this test never move a shared fake one.
        RegMgrDaemon::clock = nullptr;
        ASSERT_EQ(d_->startHeartbeatListenThread(0), 0);
        ASSERT_TRUE(within([&] { return d_->hb_listen_port.load() > 0; }));
        hb_port_ = d_->hb_listen_port.load();
        d_->startAdapterStatusUpdateThread();
        d_->startSendAdapterStatusThread();
    }
    void TearDown() override {
        d_->stopHeartbeatThreads();
        d_->setNegotiatorQueue(nullptr, nullptr);
        HeartbeatFixture::TearDown();
    }

    // What a SIGHUP's reread does to the records: under the write lock the
    // configuration is read again, which rebuilds every machine's adapter
    // list from its stanza.
    void reread() {
        Semaphore& lock = QvConfigReadLock::processLock();
        CONFIG_WRITE_LOCK(lock);
        EXPECT_EQ(QvConfigReader::read(cfg_), 1);
        d_->applyRegions();
        ownInterfaces();
        CONFIG_RELEASE_LOCK(lock);
    }

    // The region manager's own interfaces, one on each subnet, as its
    // start-up and its rereads build them.
    static void ownInterfaces() {
        QvMachine* own = rec("rgm");
        own->adapterList().clearList();
        own->addAdapter(adapter("e0", "127.0.1.100"));
        own->addAdapter(adapter("e1", "127.0.2.100"));
    }

    // One sender's round as startd n (1..3).
    void round(int n, int i) {
        const int from = 160 + n;
        for (int subnet : {1, 2})
            PeerDatagram::sendRawUdp("127.0.0.1", hb_port_, heartbeat(address(subnet, n)), address(subnet, n).c_str(),
                                     false);
        switch (i % 4) {
        case 0:
            sendFrom(from, buffered(SendAllAdapters, lists_[static_cast<size_t>(n - 1)]));
            break;
        case 1:
            sendFrom(from, buffered(StartdInfoTransaction, reports_[static_cast<size_t>(n - 1)]));
            break;
        case 2:
            sendFrom(from, Outgoing(RemoveStartdMonitoringCmd)
                               .from(QV_XactStartd)
                               .to(QV_XactRegMgr)
                               .version(238)
                               .putString("rgm"));
            break;
        default:
            sendFrom(1, Outgoing(RESDnotifyCmd).from(QV_XactMaster).to(QV_XactRegMgr).putString("rgrm"));
            break;
        }
    }

    Peer cm_;
    int cm_port_ = 0;
    int hb_port_ = 0;
    std::vector<Bytes> lists_;
    std::vector<Bytes> reports_;
};

TEST_F(LockOrder, HeartbeatsReportsStatusRunsAndRereadsRunTogether) {
    constexpr int kSenders = 8;
    constexpr int kRounds = 40;
    std::atomic<int> senders_left{kSenders};
    std::vector<std::future<void>> work;
    for (int s = 0; s < kSenders; ++s)
        work.push_back(std::async(std::launch::async, [this, s, &senders_left] {
            for (int i = 0; i < kRounds; ++i) round(1 + s % 3, i + s);
            --senders_left;
        }));
    // The status runs and the rereads go on as long as the senders do.
    work.push_back(std::async(std::launch::async, [this, &senders_left] {
        while (senders_left.load() > 0) {
            d_->statusMgtTimer.IntervalAction();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }));
    work.push_back(std::async(std::launch::async, [this, &senders_left] {
        while (senders_left.load() > 0) {
            reread();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }));
    // A hang shows as a failed test, not as a run that never ends.
    for (std::future<void>& f : work)
        if (f.wait_for(std::chrono::seconds(600)) != std::future_status::ready) {
            ADD_FAILURE() << "a thread of the test never finished";
            std::abort();
        }
    for (std::future<void>& f : work) f.get();

    // The daemon still serves: a last adapter list is watched and its
    // heartbeat brings the entry up.
    reread();
    RegMgrMachine* m = rec("rgs1");
    m->adapterList().clearList();
    m->addAdapter(adapter("eth0", "127.0.1.1"));
    sendFrom(161, buffered(SendAllAdapters, encoded(m, SendAllAdapters)));
    ASSERT_TRUE(drained(m));
    settings(3600, 3);
    LogCapture log(D_ALWAYS | D_DAEMON);
    EXPECT_TRUE(within([&] {
        PeerDatagram::sendRawUdp("127.0.0.1", hb_port_, heartbeat("127.0.1.1"), "127.0.1.1", false);
        READ_LOCK(d_->adapterStatusPathLock, "test");
        RegMgrAdapter* e = entry("127.0.1.1");
        const bool up = e != nullptr && e->adapterHeartbeatStatusValue() == HB_UP;
        RELEASE_LOCK(d_->adapterStatusPathLock, "test");
        return up;
    })) << log.text().substr(0, 6000);
    // The 206s still go out.
    EXPECT_TRUE(cm_.waitForCount(1, SendHeartbeatStatusCmd, 120000));
    EXPECT_TRUE(rm_.waitForCount(1, SendHeartbeatStatusCmd, 120000));
}
