// The heartbeat map a startd gets back for its adapter list (190): the
// pairs of shared subnets, the port and the interval; and the wire form of
// the pair container.
#include "config/QvAdapterHeartbeat.h"
#include "regmgr/StartdReportTransactions.h"
#include "regmgr/tests/HeartbeatKit.h"
#include "util/testing/TestPort.h"

using namespace regmgrkit;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(const QvAdapterHeartbeat& m) {
    Pairs out;
    for (const auto& [a, b] : m.pairs().container()) out.emplace_back(a.data(), b.data());
    return out;
}

}  // namespace

class HeartbeatMaps : public HeartbeatFixture {
protected:
    void SetUp() override {
        HeartbeatFixture::SetUp();
        for (int tries = 0; tries < 20 && startd_port_ <= 0; ++tries) {
            const int port = qvtest::freePortBelowEphemeral("127.0.0.161");
            bool all = true;
            for (int i = 0; i < 3; ++i) {
                peers_[i] = std::make_unique<Peer>();
                // Once one peer has failed to get the port, all stays false and the rest of this
                // try no longer listen.
                all = all && peers_[i]->listenTcp(("127.0.0.16" + std::to_string(i + 1)).c_str(), port) == port;
            }
            if (all) startd_port_ = port;
        }
        ASSERT_GT(startd_port_, 0);
        QvMachine::startd_stream_port = startd_port_;
        for (auto& p : peers_) p->on(AdapterHeartbeatCmd, [](Exchange& x) { x.answer(0); });
        // The settings are read, changed and written back whole, so the ones not named here keep
        // their values.
        RegMgrDaemon::Settings s = d_->settings();
        s.adapter_heartbeat_port = 9681;
        s.adapter_heartbeat_interval = 7;
        d_->setSettings(s);
        // The region manager's own interfaces: two on 127.0.1.0, one on 127.0.2.0.
        QvMachine* own = rec("rgm");
        own->addAdapter(adapter("e0", "127.0.1.100"));
        own->addAdapter(adapter("e1", "127.0.2.100"));
        own->addAdapter(adapter("e2", "127.0.1.101"));
    }
    void TearDown() override {
        // The port is static and would otherwise direct later tests to peers that are gone.
        QvMachine::startd_stream_port = -1;
        HeartbeatFixture::TearDown();
    }
    // The adapter list of rgs<n> applied; the map its startd got.
    QvAdapterHeartbeat* report(int n, std::vector<QvAdapter*> list) {
        const std::string name = "rgs" + std::to_string(n);
        RegMgrMachine* m = rec(name.c_str());
        // The machine's list is replaced, not extended: an adapter missing from list counts as
        // given up.
        m->adapterList().clearList();
        for (QvAdapter* a : list) m->addAdapter(a);
        Peer& p = *peers_[static_cast<size_t>(n - 1)];
        const size_t before = count(p, AdapterHeartbeatCmd);
        SendAllAdaptersLocalTransaction t(m, nullptr);
        t.do_command();
        EXPECT_TRUE(p.waitForCount(before + 1, AdapterHeartbeatCmd));
        Received got;
        for (const Received& r : p.received())
            if (r.command == AdapterHeartbeatCmd) got = r;
        // The low part 0xBE is 190, the command.
        EXPECT_EQ(got.route, 0xB40000BEu);
        map_ = std::make_unique<QvAdapterHeartbeat>();
        EXPECT_TRUE(got.reader().read([&](QvStream& s) { return map_->routeFastPath(s) != 0; }));
        return map_.get();
    }
    std::unique_ptr<Peer> peers_[3];
    int startd_port_ = 0;
    std::unique_ptr<QvAdapterHeartbeat> map_;
};

TEST_F(HeartbeatMaps, EachInterfaceIsPairedWithTheOwnInterfacesOfItsSubnet) {
    LogCapture log(D_FULLDEBUG);
    QvAdapterHeartbeat* m = report(1, {adapter("eth0", "127.0.1.1"), adapter("eth1", "127.0.2.1"),
                                       adapter("eth2", "10.9.0.1"), adapter("eth3", "127.0.1.5", "0.0.0.0")});
    EXPECT_EQ(pairsOf(*m), (Pairs{{"127.0.1.1", "127.0.1.100"}, {"127.0.1.1", "127.0.1.101"}, {"127.0.2.1", "127.0.2.100"}}));
    EXPECT_EQ(m->port(), 9681);
    EXPECT_EQ(m->interval(), 7);
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "HB: Setting adapter heartbeat port to 9681\n"));
    EXPECT_TRUE(has(text, "HB: Setting adapter heartbeat interval to 7\n"));
    // The partnerless interface is no longer watched; the others are.
    EXPECT_EQ(entry("10.9.0.1"), nullptr);
    EXPECT_NE(entry("127.0.1.1"), nullptr);
    EXPECT_NE(entry("127.0.2.1"), nullptr);
    EXPECT_EQ(entry("127.0.1.5"), nullptr);
    EXPECT_TRUE(d_->isRegionMachine("rgs1"));

    // An aggregate is paired through its members.
    m = report(2, {aggregate("bond0", {adapter("eth0", "127.0.2.2")})});
    EXPECT_EQ(pairsOf(*m), (Pairs{{"127.0.2.2", "127.0.2.100"}}));

    // Nothing shared: an empty map, still with port and interval; no entry stays.
    m = report(3, {adapter("eth0", "10.8.0.3"), adapter("eth1", "10.8.1.3")});
    EXPECT_TRUE(pairsOf(*m).empty());
    EXPECT_EQ(m->port(), 9681);
    EXPECT_EQ(m->interval(), 7);
    EXPECT_EQ(entry("10.8.0.3"), nullptr);
    EXPECT_EQ(entry("10.8.1.3"), nullptr);
}

TEST_F(HeartbeatMaps, ASecondListAddsTheNameOnceAndNoAnswerChangesTheState) {
    report(1, {adapter("eth0", "127.0.1.1")});
    struct Row {
        const char* what;
        int answer;  // 999: the startd hangs up without one
    } rows[] = {{"0", 0}, {"another value", 5}, {"minus one", -1}, {"none", 999}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const int a = r.answer;
        // The handler copies a, since it runs on the peer's side and may be called again after
        // this pass of the loop.
        peers_[0]->on(AdapterHeartbeatCmd, [a](Exchange& x) {
            if (a != 999)
                x.answer(a);
            else
                x.hangUp();
        });
        LogCapture log(D_ALWAYS);
        report(1, {adapter("eth0", "127.0.1.1")});
        if (a == 999) {
            // Only the failed read is logged (the queue tries again later).
            EXPECT_TRUE(eventually([&] { return has(log.text(), "AdapterHeartbeatMap: Failed to receive acknowledgement.\n"); }));
        } else {
            // The answer has been read once what follows it arrives.
            const size_t before = count(*peers_[0], SentinelCmd);
            // The sentinel goes into the same queue behind the map. Its arrival means the answer
            // to the map has been dealt with, so a complaint would be in the log by now.
            rec("rgs1")->queueStartd(new Sentinel);
            ASSERT_TRUE(peers_[0]->waitForCount(before + 1, SentinelCmd));
            EXPECT_FALSE(has(log.take(), "AdapterHeartbeatMap"));
        }
        EXPECT_EQ(d_->adapterStatusPath.size(), 1u);
        int times = 0;
        // Each comparison adds 0 or 1. The name was added by the first report, and the repeated
        // ones must not add it again.
        for (int i = 0; i < d_->_regionMachineNames.size(); ++i) times += d_->_regionMachineNames[i] == "rgs1";
        EXPECT_EQ(times, 1);
    }
}

TEST(HeartbeatPairs, TheContainerTravelsAsACountAndItsPairsInOrder) {
    struct Row {
        const char* what;
        Pairs sent;
    } rows[] = {{"no pairs", {}}, {"two pairs", {{"127.0.1.1", "127.0.1.100"}, {"127.0.2.1", "127.0.2.100"}}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        datum d{};
        {
            QvStream out(&d, XDR_ENCODE);
            StringPairContainer c;
            for (const auto& [a, b] : r.sent) c.container().emplace_back(string(a.c_str()), string(b.c_str()));
            ASSERT_EQ(routeStringPairs(out, c), 1);
            // The flush puts the remaining bytes into d; its size and contents are used after the
            // stream is gone.
            out.xdrbuf_flush();
        }
        size_t strings = 0;
        for (const auto& [a, b] : r.sent) strings += 8 + (a.size() + 3) / 4 * 4 + (b.size() + 3) / 4 * 4;
        // Only the count for no pairs.
        EXPECT_GE(static_cast<size_t>(d.dsize), 4 + strings);
        QvStream in(&d, XDR_DECODE);
        StringPairContainer c;
        // A pair already in the container shows that reading adds to it and does not clear it, and
        // on which side the new pairs go.
        c.container().emplace_back(string("kept"), string("first"));
        ASSERT_EQ(routeStringPairs(in, c), 1);
        Pairs got;
        for (const auto& [a, b] : c.container()) got.emplace_back(a.data(), b.data());
        Pairs want = r.sent;
        // Read pairs go in from the front, in wire order.
        want.emplace_back("kept", "first");
        EXPECT_EQ(got, want);
        std::free(d.dptr);
    }
}

TEST(HeartbeatPairs, SubnetsOfBothFamilies) {
    struct Row {
        const char* address;
        const char* mask;
        SocketFamily f;
        const char* subnet;
    } rows[] = {{"127.0.1.7", "255.255.255.0", AfInet, "127.0.1.0"},
                {"10.78.0.3", "255.255.0.0", AfInet, "10.78.0.0"},
                {"fd00:1:2:3::9", "ffff:ffff:ffff:ffff::", AfInet6, "fd00:1:2:3::"},
                {"127.0.1.7", "", AfInet, ""},
                {"not an address", "255.0.0.0", AfInet, ""},
                {"127.0.1.7", "255.255.255.0", AfInet6, ""}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        EXPECT_EQ(std::string(QvAdapterHeartbeat::subnetOf(r.address, r.mask, r.f).data()), r.subnet);
    }
    // An in6_addr has room for an address of either family, so the same buffers serve for IPv4;
    // the family argument tells how to read them.
    in6_addr a{}, b{}, c{};
    ASSERT_EQ(QvAdapterHeartbeat::getSubnet("127.0.1.7", "255.255.255.0", &a, AfInet), 1);
    ASSERT_EQ(QvAdapterHeartbeat::getSubnet("127.0.1.200", "255.255.255.0", &b, AfInet), 1);
    ASSERT_EQ(QvAdapterHeartbeat::getSubnet("127.0.2.7", "255.255.255.0", &c, AfInet), 1);
    QvAdapterHeartbeat m;
    EXPECT_GT(m.matchSubnet(&a, &b, AfInet), 0);
    EXPECT_EQ(m.matchSubnet(&a, &c, AfInet), 0);
}

TEST_F(HeartbeatMaps, TwoMachinesClaimingOneAddressCountItOnceAndLeaveNoEntryBehind) {
    // Counts the entries that exist outside the status path before the test begins. leaked() then
    // reports only what was added to them, so entries of other origin do not matter.
    const int live = RegMgrAdapter::liveEntries() - static_cast<int>(d_->adapterStatusPath.size());
    auto leaked = [&] { return RegMgrAdapter::liveEntries() - static_cast<int>(d_->adapterStatusPath.size()) - live; };
    report(1, {adapter("eth0", "127.0.1.1"), adapter("eth1", "127.0.2.1")});
    {
        LogCapture log(D_ALWAYS | D_DAEMON);
        report(2, {adapter("eth0", "127.0.1.1"), adapter("eth1", "127.0.2.2")});
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "Interface 127.0.1.1 of machine rgs2 is already watched for machine rgs1; the entry is "
                              "released\n"))
            << text;
        EXPECT_FALSE(has(text, "127.0.1.1 added to subnet")) << text;
        EXPECT_TRUE(has(text, "127.0.2.2 added to subnet")) << text;
    }
    // The address stays with its first machine and is counted once.
    ASSERT_NE(entry("127.0.1.1"), nullptr);
    // The later claim does not take the address over: the entry still belongs to rgs1.
    EXPECT_EQ(entry("127.0.1.1")->machine(), rec("rgs1"));
    // The four figures, as the steps below show, are entries not heard from yet, up, down, and in
    // total. A second count for rgs2 would make this "2 0 0 2".
    EXPECT_EQ(counts("127.0.1.0"), "1 0 0 1");
    EXPECT_EQ(counts("127.0.2.0"), "2 0 0 2");
    EXPECT_EQ(d_->adapterStatusPath.size(), 3u);
    EXPECT_EQ(leaked(), 0);

    // Its heartbeats and misses move the one count: the subnet can go down.
    beat("127.0.1.1");
    EXPECT_EQ(counts("127.0.1.0"), "0 1 0 1");
    settings(7, 0);
    // With settings(7, 0), 8 seconds without a heartbeat are enough for one pass of
    // statusManagement() to mark the entry down.
    fake_now += 8;
    d_->statusManagement();
    EXPECT_EQ(status("127.0.1.1"), HB_DOWN);
    EXPECT_EQ(counts("127.0.1.0"), "0 0 1 1");
    // The subnet is down because its one entry is. A leftover count for rgs2 would keep the down
    // figure below the total.
    EXPECT_EQ(subnetUp("127.0.1.0"), 0);

    // rgs1 gives the address up: the subnet goes with its last entry, and
    // rgs2's next list has it watched for rgs2.
    report(1, {adapter("eth1", "127.0.2.1")});
    EXPECT_EQ(entry("127.0.1.1"), nullptr);
    EXPECT_EQ(counts("127.0.1.0"), "none");
    report(2, {adapter("eth0", "127.0.1.1"), adapter("eth1", "127.0.2.2")});
    ASSERT_NE(entry("127.0.1.1"), nullptr);
    EXPECT_EQ(entry("127.0.1.1")->machine(), rec("rgs2"));
    EXPECT_EQ(counts("127.0.1.0"), "1 0 0 1");
    EXPECT_EQ(counts("127.0.2.0"), "2 0 0 2");
    // Both the refused entry of rgs2 and the one rgs1 gave up must be gone by now, not merely out
    // of the status path.
    EXPECT_EQ(leaked(), 0);
}
