// The region manager's coefficient download (249) against the real resource
// manager, whose own machine belongs to no region, on a SQLite
// configuration database and with node power management on: the answer to
// a region manager carries the S3 int between the state and the set, the
// answer to a startd does not, and the region manager takes both ints and
// the rows.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../resmgr/tests/net/ResMgrNode.h"
#include "base_class/DBConnection.h"
#include "base_class/TxObject.h"
#include "energy/QvCoEfficients.h"
#include "fwork/MachineStreamQueue.h"
#include "regmgr/EnergyTransactions.h"
#include "regmgr/tests/HeartbeatKit.h"
#include "resmgr/tests/ResMgrProgram.h"
#include "testing/TestDataSource.h"

using namespace regmgrkit;

namespace {

constexpr int Cluster = 11;

// The coefficient rows of the database: frequency, then a to f.
const std::vector<std::vector<double>> kRows = {{2600000, 1, 2, 3, 4, 5, 6}, {2000000, 0, 0, 0, 0, 0, 0}};

// What a peer asking as kind `from` reads: the ints before the set, and
// the set's row count (-1: no set decoded).
struct Reply {
    std::vector<int> ints;
    int rows = -1;
};

}  // namespace

class EnergyFromResmgr : public RegionFixture {
protected:
    void SetUp() override {
        RegionFixture::SetUp();
        db_ = TestDataSource::sqlite();
        if (!db_.ok()) GTEST_SKIP() << db_.why;
        rmtest::installCluster(db_, Cluster);
        if (HasFatalFailure()) return;
        {
            DBConnection c;
            const int rc = c.connect(db_.dsn.c_str(), db_.user.c_str(), db_.password.c_str(), db_.schema.c_str());
            ASSERT_TRUE(rc == 0 || rc == 1) << c.lastError().c_str();
            TxObject tx(&c);
            rmtest::insertCoefficients(tx, Cluster, kRows);
            if (HasFatalFailure()) return;
            ASSERT_EQ(tx.commit(), 0);
        }
        // The resource manager answers on 127.0.0.164, where this process's
        // hosts file puts rgrm; rgm (127.0.0.1) is north's region manager
        // in its configuration, and its own machine is in no region.
        const std::filesystem::path sysroot = std::filesystem::path(rm_node_.root) / "sysroot";
        std::filesystem::create_directories(sysroot / "opt/vantor/bin");
        std::filesystem::create_directories(sysroot / "var/lib/voltnode/state");
        std::filesystem::copy_file(QV_VOLTNODE_BIN, sysroot / "opt/vantor/bin/voltnode");
        rm_node_.extra_env.push_back("QV_SYSROOT=" + sysroot.string());
        rm_node_.extra_hosts = "127.0.0.1 rgm\n";
        rm_node_.master_extra = "QuarvDB = " + db_.dsn + "\n";
        const int cm_port = cm_.listenTcp(rm_node_.address.c_str(), 0);
        ASSERT_GT(cm_port, 0);
        rm_log_ = rm_node_.root + "/log/ResdLog";
        rm_node_.config_extra = "CENTRAL_MANAGER_LIST = " + rm_node_.name + "\nCENTRAL_MANAGER_STREAM_PORT = " +
                                std::to_string(cm_port) + "\nRESOURCE_MGR_LOG = " + rm_log_ +
                                "\nRESOURCE_MGR_DEBUG = 0x20000\n";
        rm_node_.admin_text = rm_node_.name + ": type = machine\n  machine_group = g0\n" +
                              "rgm: type = machine\n  machine_group = gn\n" + "g0: type = machine_group\n" +
                              "gn: type = machine_group\n  region = north\n" +
                              "north: type = region\n  region_mgr_list = rgm\n";
        rm_node_.start(QV_RESMGR_BIN);
        ASSERT_TRUE(rm_node_.waitListening(120)) << ResMgrNode::read(rm_node_.err());
        d_->setResourceManagerQueue(new MachineStreamQueue("resd", rm_node_.port, AfInet, MachineQueue::QV_TOL),
                                    rm_machine_);
    }
    void TearDown() override {
        RegionFixture::TearDown();
        rm_node_.stop();
        cm_.stop();
        // A sanitizer's report from the program fails the test that ran it.
        const std::string err = ResMgrNode::read(rm_node_.err());
        if (err.find("Sanitizer:") != std::string::npos || err.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << err;
    }

    // 249 sent straight to the resource manager from 127.0.0.1 as kind from.
    Reply ask(unsigned from, int ints) {
        Reply r;
        auto c = PeerConnection::tcp(rm_node_.address.c_str(), rm_node_.port, "127.0.0.1", 60);
        EXPECT_TRUE(c);
        if (!c) return r;
        EXPECT_TRUE(c->send(Outgoing(GetEnergyCoEfficientsCmd).from(from).to(QV_XactResd)));
        std::optional<BodyReader> b = c->readRecord();
        EXPECT_TRUE(b);
        if (!b) return r;
        for (int i = 0; i < ints; ++i) r.ints.push_back(b->readInt());
        b->read([&](QvStream& s) {
            Element* e = nullptr;
            const int ok = Element::route_decode(s, e);
            if (auto* set = dynamic_cast<QvCoEfficients*>(e)) r.rows = set->rows();
            if (e != nullptr) Element::discard(e);
            return ok != 0;
        });
        EXPECT_TRUE(b->ok() && b->atEnd());
        c->endOfTransmission();
        return r;
    }

    TestDataSource db_;
    ResMgrNode rm_node_{164};
    Peer cm_;
    std::string rm_log_;
};

TEST_F(EnergyFromResmgr, TheRegionManagerTakesTheS3IntAndTheRowsThatFollowIt) {
    // The two forms on the wire: a region manager is told S3 (on), a
    // startd on the same host is not.
    const Reply as_regmgr = ask(QV_XactRegMgr, 2);
    EXPECT_EQ(as_regmgr.ints, (std::vector<int>{1, 1}));
    EXPECT_EQ(as_regmgr.rows, static_cast<int>(kRows.size()));
    const Reply as_startd = ask(QV_XactStartd, 1);
    EXPECT_EQ(as_startd.ints, (std::vector<int>{1}));
    EXPECT_EQ(as_startd.rows, static_cast<int>(kRows.size()));

    // The region manager's own download reads both ints and then the set.
    d_->prepareEnergyData = true;
    d_->queueResourceManager(new GetEnergyCoefficientsOutboundTransaction());
    auto taken = [&] {
        WRITE_LOCK(d_->energy_lock, "energy lock");
        const bool done = !d_->prepareEnergyData;
        RELEASE_LOCK(d_->energy_lock, "energy lock");
        return done;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!taken() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(taken()) << ResMgrNode::read(rm_log_);
    WRITE_LOCK(d_->energy_lock, "energy lock");
    EXPECT_EQ(d_->hasData, 1);
    EXPECT_EQ(d_->s3_enabled, 1);
    ASSERT_NE(d_->engCoeff, nullptr);
    ASSERT_EQ(d_->engCoeff->rows(), static_cast<int>(kRows.size()));
    for (int i = 0; i < d_->engCoeff->rows(); ++i) {
        double v[6];
        d_->engCoeff->row(i, v);
        const std::vector<double>* want = nullptr;
        for (const std::vector<double>& r : kRows)
            if (static_cast<int>(r[0]) == d_->engCoeff->frequencies[i]) want = &r;
        ASSERT_NE(want, nullptr) << d_->engCoeff->frequencies[i];
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(v[k], (*want)[static_cast<size_t>(k) + 1], 0.005) << i << " " << k;
    }
    RELEASE_LOCK(d_->energy_lock, "energy lock");
    // Asked as a region manager, by the region manager's name.
    EXPECT_NE(ResMgrNode::read(rm_log_).find("ResMgr: get coefficients for machine rgm!"), std::string::npos);
}
