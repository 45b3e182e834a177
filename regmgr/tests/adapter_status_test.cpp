// The adapter status path, the subnet counts with their mail, and the
// status management timer driven with the fake clock.
#include "regmgr/tests/HeartbeatKit.h"

using namespace regmgrkit;

using AdapterStatus = HeartbeatFixture;

// rgs1: eth0 127.0.1.1 and eth1 127.0.2.1; rgs2: bond0 over eth0 127.0.1.2
// and eth1 127.0.2.2.
class AdapterStatusPath : public AdapterStatus {
protected:
    // Gives each of the two subnets one address from either machine, so the counts of both start
    // at 2. The base SetUp comes first because it builds the daemon and reads the configuration
    // that the machine records come from.
    void SetUp() override {
        AdapterStatus::SetUp();
        watch("rgs1", {adapter("eth0", "127.0.1.1"), adapter("eth1", "127.0.2.1")});
        watch("rgs2", {aggregate("bond0", {adapter("eth0", "127.0.1.2"), adapter("eth1", "127.0.2.2")})});
    }
};

TEST_F(AdapterStatusPath, AddingCountsEachEntryUnknownOnItsSubnetAndFilesItOnce) {
    // Two entries come from rgs1 and two from the members of bond0; bond0 itself gets none.
    EXPECT_EQ(d_->adapterStatusPath.size(), 4u);
    // In a counts string the first number is the unknown adapters, the second those up and the
    // last the total. One beat on this subnet turns "2 0 0 2" into "1 1 0 2".
    EXPECT_EQ(counts("127.0.1.0"), "2 0 0 2");
    EXPECT_EQ(counts("127.0.2.0"), "2 0 0 2");
    // The aggregate stands for its members only.
    EXPECT_EQ(entry("127.0.1.2")->interfaceName(), "eth0");
    LogCapture log(D_DAEMON);
    // A new object for an address that is already filed. addAdapterToStatusPath answers 0 instead
    // of 1 and puts the name of the machine holding the address into holder.
    auto* again = new RegMgrAdapter(*machineAdapter("rgs1", "eth0"), fake_now);
    string holder;
    EXPECT_EQ(again->addAdapterToStatusPath(&holder), 0);
    EXPECT_EQ(std::string(holder.data()), "rgs1");
    // The path did not take the refused entry, so it still belongs to the caller.
    delete again;
    // A second entry of one address is neither counted nor traced as added.
    EXPECT_FALSE(has(log.take(), "127.0.1.1 added to subnet"));
    EXPECT_EQ(counts("127.0.1.0"), "2 0 0 2");
    // Watched anew, the machine's own entries are.
    watch("rgs1", {adapter("eth0", "127.0.1.1"), adapter("eth1", "127.0.2.1")});
    // A duplicate address is refused without this trace, so the trace shows that watch took the
    // old entries out before it added the new ones. The total of 2 below shows that their counts
    // went with them.
    EXPECT_TRUE(has(log.take(), "127.0.1.1 added to subnet; Config state is"));
    EXPECT_EQ(counts("127.0.1.0"), "2 0 0 2");
}

TEST_F(AdapterStatusPath, AHeartbeatBringsAnEntryUpOnceAndMarksTheMachinesMatchingAdapter) {
    struct Row {
        const char* what;
        HeartbeatStatus_t before;
    } rows[] = {{"unknown", HB_UNKNOWN}, {"down", HB_DOWN}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RegMgrAdapter* e = entry("127.0.1.1");
        // The subnet count is moved first, while the entry still holds the status it is being
        // moved from; setting the entry first would leave the counts out of step. In the second
        // row the entry is up from the first pass, so this moves one adapter from up to down.
        d_->interfaceStatusChangeOnSubnet("127.0.1.0", e->adapterHeartbeatStatusValue(), r.before);
        e->setAdapterHeartbeatStatusValue(r.before);
        e->_missedCount = 2;
        // Set down in each row, because the beat of the first row leaves the machine up and the
        // second would then prove nothing.
        rec("rgs1")->setMachineHeartbeatStatusValue(HB_DOWN);
        const std::string before = counts("127.0.1.0");
        // The entry was filed at the earlier time, so only a beat that stores the clock can
        // satisfy the check of _lastHeartbeatTime.
        ++fake_now;
        string name;
        // beat yields an entry when the heartbeat changed its status, and null both for an adapter
        // already up and for an unknown address.
        ASSERT_NE(beat("127.0.1.1", name), nullptr);
        EXPECT_EQ(std::string(name.data()), "rgs1");
        EXPECT_EQ(e->adapterHeartbeatStatusValue(), HB_UP);
        EXPECT_EQ(e->_missedCount, 0);
        EXPECT_EQ(e->_lastHeartbeatTime, fake_now);
        EXPECT_EQ(rec("rgs1")->machineHeartbeatStatusValue(), HB_UP);
        EXPECT_EQ(machineAdapter("rgs1", "eth0")->adapterHeartbeatStatusValue(), HB_UP);
        // The machine's adapter is matched by address, so a beat on eth0 says nothing about eth1.
        EXPECT_EQ(machineAdapter("rgs1", "eth1")->adapterHeartbeatStatusValue(), HB_UNKNOWN);
        EXPECT_NE(counts("127.0.1.0"), before);
        EXPECT_EQ(subnetUp("127.0.1.0"), 1);
    }
    // Already up: the time and count reset, nothing to report.
    entry("127.0.1.1")->_missedCount = 1;
    fake_now += 5;
    const std::string before = counts("127.0.1.0");
    string name;
    EXPECT_EQ(beat("127.0.1.1", name), nullptr);
    EXPECT_EQ(entry("127.0.1.1")->_missedCount, 0);
    EXPECT_EQ(entry("127.0.1.1")->_lastHeartbeatTime, fake_now);
    EXPECT_EQ(counts("127.0.1.0"), before);
}

TEST_F(AdapterStatusPath, AManagedAdapterIsMarkedUpAndNeverItsAggregate) {
    string name;
    ASSERT_NE(beat("127.0.2.2", name), nullptr);
    EXPECT_EQ(std::string(name.data()), "rgs2");
    EXPECT_EQ(machineAdapter("rgs2", "eth1")->adapterHeartbeatStatusValue(), HB_UP);
    EXPECT_EQ(machineAdapter("rgs2", "eth0")->adapterHeartbeatStatusValue(), HB_UNKNOWN);
    QvAdapterList::cursor_t c = nullptr;
    // The first adapter in the list is bond0. It stays unknown although its member eth1 is up,
    // while the machine as a whole does come up.
    EXPECT_EQ(rec("rgs2")->getFirstAdapter(c)->adapterHeartbeatStatusValue(), HB_UNKNOWN);
    EXPECT_EQ(rec("rgs2")->machineHeartbeatStatusValue(), HB_UP);
}

TEST_F(AdapterStatusPath, AnUnknownAddressIsReportedAndChangesNothing) {
    LogCapture log(D_ALWAYS);
    string name;
    EXPECT_EQ(beat("127.0.9.9", name), nullptr);
    // The null answer alone would also fit an adapter that is already up; this line tells the two
    // cases apart.
    EXPECT_TRUE(has(log.take(), "unknown interface 127.0.9.9 at " + std::to_string(static_cast<int>(fake_now))));
    EXPECT_EQ(counts("127.0.1.0"), "2 0 0 2");
}

TEST_F(AdapterStatusPath, RemovalsAndTheResetKeepTheSubnetCountsInStep) {
    beat("127.0.1.1");
    beat("127.0.2.2");
    // A machine without entries.
    RegMgrAdapter::removeAllAdaptersOfMachine(rec("rgs3"));
    EXPECT_EQ(d_->adapterStatusPath.size(), 4u);
    EXPECT_EQ(counts("127.0.1.0"), "1 1 0 2");
    RegMgrAdapter::resetAllAdaptersHeartbeatStatus();
    // The reset moves the adapter that was up back to unknown and keeps the total; entries are not
    // removed by it.
    EXPECT_EQ(counts("127.0.1.0"), "2 0 0 2");
    EXPECT_EQ(counts("127.0.2.0"), "2 0 0 2");
    EXPECT_EQ(status("127.0.1.1"), HB_UNKNOWN);
    RegMgrAdapter::removeAllAdaptersOfMachine(rec("rgs1"));
    EXPECT_EQ(d_->adapterStatusPath.size(), 2u);
    // rgs1 had one address in each subnet, so each loses one from its total and from its unknown
    // count.
    EXPECT_EQ(counts("127.0.1.0"), "1 0 0 1");
    RegMgrAdapter::removeAllAdaptersOfMachine(rec("rgs2"));
    EXPECT_TRUE(d_->adapterStatusPath.empty());
    // With its last adapter the subnet itself leaves the map, so the dump below no longer names
    // it.
    EXPECT_EQ(counts("127.0.1.0"), "none");
    LogCapture log(D_DAEMON);
    d_->dumpSubnets();
    EXPECT_FALSE(has(log.take(), "127.0.1.0"));
}

TEST_F(AdapterStatusPath, TheDumpListsEveryEntry) {
    // One beat makes rgs1 up and leaves rgs2 unknown, so that both forms of the machine status
    // line appear in one dump.
    beat("127.0.1.1");
    LogCapture log(D_DAEMON);
    RegMgrAdapter::dumpAdapterStatusPath();
    const std::string text = log.take();
    for (const char* line :
         {"HB:dump :=================================\n", "HB:dump: ADAPTER STATUS TREE DUMP\n",
          "HB:dump: \tIP Address        : 127.0.1.1\n", "HB:dump: \tNetmask           : 255.255.255.0\n",
          "HB:dump: \tHeartbeat Status  : ", "HB:dump: \tMissed count      : 0\n",
          "HB:dump: \tMachine           : rgs1\n", "HB:dump: \tMachine Status    : UP\n",
          "HB:dump: \tMachine Status    : UNKNOWN\n", "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n"})
        EXPECT_TRUE(has(text, line)) << line << "\n---\n" << text;
    RegMgrAdapter::removeAllAdaptersOfMachine(rec("rgs1"));
    RegMgrAdapter::removeAllAdaptersOfMachine(rec("rgs2"));
    RegMgrAdapter::dumpAdapterStatusPath();
    EXPECT_TRUE(has(log.take(), "HB:dump: No adapters were found in the status path at this time\n"));
}

using Subnets = AdapterStatus;

TEST_F(Subnets, ASubnetGoesDownWithItsLastCountedAdapterAndIsMailedOncePerEpisode) {
    const char* s = "10.4.0.0";
    struct Row {
        const char* what;
        std::vector<int> statuses;  // of the adapters added
        int down_changes;           // of the adapters, each from its status to down
        int up;
    } rows[] = {
        {"all down", {HB_UP, HB_UP}, 2, 0},
        {"one still unknown", {HB_UP, HB_UNKNOWN}, 1, 1},
        {"a region-down adapter counts only in the total", {HB_UP, HB_REGION_DOWN}, 1, 1},
    };
    // A subnet is down when the adapters counted down make up its whole total. In the third row
    // the total is 2 and one is down: the region-down adapter is not among the down ones, so the
    // subnet still passes as up.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int st : r.statuses) EXPECT_EQ(d_->addInterfaceToSubnet(s, st), 1);
        for (int i = 0; i < r.down_changes; ++i)
            d_->interfaceStatusChangeOnSubnet(s, static_cast<HeartbeatStatus_t>(r.statuses[static_cast<size_t>(i)]),
                                              HB_DOWN);
        EXPECT_EQ(subnetUp(s), r.up);
        // Each removal must name the status the adapter has by now, or the wrong count is lowered.
        // In the second row the first adapter leaves as down and the other as unknown, which
        // empties the subnet.
        for (size_t i = 0; i < r.statuses.size(); ++i)
            d_->removeInterfaceFromSubnet(s, static_cast<int>(i) < r.down_changes ? HB_DOWN : r.statuses[i]);
        EXPECT_EQ(counts(s), "none");
    }

    // The mail: once per episode; a new episode after the subnet came up.
    d_->addInterfaceToSubnet(s, HB_UP);
    d_->interfaceStatusChangeOnSubnet(s, HB_UP, HB_DOWN);
    const size_t before = mails().size();
    LogCapture log(D_ALWAYS | D_DAEMON);
    d_->updateDownSubnetList();
    ASSERT_EQ(mails().size(), before + 1);
    const std::string mail = mails().back();
    for (const char* part : {"To: root alice", "Subject: Quarv Region Notification",
                             "Failure report from region manager daemon on machine: rgm\n",
                             "The subnet 10.4.0.0 is down.\n"})
        EXPECT_TRUE(has(mail, part)) << part << "\n---\n" << mail;
    EXPECT_TRUE(has(log.text(), "The subnet 10.4.0.0 is down.\n"));
    // The subnet is still down and already mailed, so a second pass sends nothing.
    d_->updateDownSubnetList();
    EXPECT_EQ(mails().size(), before + 1);
    d_->dumpSubnets();
    EXPECT_TRUE(has(log.take(), "HB:dump: Following subnets of this region are DOWN:\nHB:dump: 10.4.0.0\n"));
    // updateDownSubnetList does not run while the subnet is up. The change to up ends the episode
    // by itself, and the next pass mails again.
    d_->interfaceStatusChangeOnSubnet(s, HB_DOWN, HB_UP);
    d_->interfaceStatusChangeOnSubnet(s, HB_UP, HB_DOWN);
    d_->updateDownSubnetList();
    EXPECT_EQ(mails().size(), before + 2);
}

TEST_F(Subnets, NoSubnetIsRefusedOrIgnored) {
    for (const char* s : {"", "0.0.0.0"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(d_->addInterfaceToSubnet(s, HB_UP), -1);
        EXPECT_EQ(d_->removeInterfaceFromSubnet(s, HB_UP), -1);
        LogCapture log(D_ALWAYS | D_DAEMON);
        d_->interfaceStatusChangeOnSubnet(s, HB_UP, HB_DOWN);
        // An empty or all-zero subnet is dropped silently, and it must not leave an entry in the
        // map either.
        EXPECT_EQ(log.take(), "");
        EXPECT_TRUE(d_->_mapSubnets.empty());
    }
    EXPECT_EQ(d_->addInterfaceToSubnet(nullptr, HB_UP), -1);
    LogCapture log(D_ALWAYS);
    // A well-formed subnet that is not in the map gives 1 and a log line, unlike the -1 of an
    // address that is refused.
    EXPECT_EQ(d_->removeInterfaceFromSubnet("10.9.0.0", HB_UP), 1);
    EXPECT_TRUE(has(log.take(), "HB: Subnet 10.9.0.0 was not found in subnet map\n"));
}

class StatusTimer : public AdapterStatus {
protected:
    // The entries are made at t0_ and the clock moves only when a test moves it, so ages in the
    // tests are counted from t0_. STARTD_UP is set because the base SetUp clears the flags, and a
    // machine going down has to be seen losing it.
    void SetUp() override {
        AdapterStatus::SetUp();
        rm_.on(GetPowerStateCmd, [](Exchange& x) { x.answer(0); });
        rec("rgs1")->status_flags = RegMgrMachine::STARTD_UP;
        watch("rgs1", {adapter("eth0", "127.0.1.1"), adapter("eth1", "127.0.2.1")});
        t0_ = fake_now;
    }
    // The clock is set before the run, since the lateness of an entry is judged by the time the
    // run reads.
    void runAt(time_t t) {
        fake_now = t;
        d_->statusManagement();
    }
    time_t t0_ = 0;
};

TEST_F(StatusTimer, MissesAreCountedOncePerLateRunUpToTheRetries) {
    struct Row {
        const char* what;
        int retries;
        bool beat_first;
        std::vector<int> missed;  // after the runs at t0 + 31, + 61, + 91
        int down_at;              // run index that marks it down
    } rows[] = {
        {"the worked example", 3, true, {1, 2, 3}, 2},
        {"retries 0", 0, true, {1, 1, 1}, 0},
        {"never heard from", 2, false, {1, 2, 2}, 1},
    };
    // An entry goes down in the late run that brings its count up to the retries, and a down entry
    // is not counted further. With 2 retries the counts are 1, 2, 2 and it is down from the second
    // run; with 0 the first miss is enough and the count stays 1.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        settings(30, r.retries);
        // The clock goes back before watch, so that the fresh entry starts at t0_ with no misses
        // from the row before.
        fake_now = t0_;
        watch("rgs1", {adapter("eth0", "127.0.1.1")});
        if (r.beat_first) beat("127.0.1.1");
        for (int i = 0; i < 3; ++i) {
            runAt(t0_ + 1 + 30 * (i + 1));
            EXPECT_EQ(entry("127.0.1.1")->_missedCount, r.missed[static_cast<size_t>(i)]) << i;
            EXPECT_EQ(status("127.0.1.1") == HB_DOWN, i >= r.down_at) << i;
        }
        // Not late: nothing counted.
        fake_now = t0_;
        watch("rgs1", {adapter("eth0", "127.0.1.1")});
        // An age of exactly the 30 second interval is still in time; the run at t0_ + 31 above is
        // the first late one.
        runAt(t0_ + 30);
        EXPECT_EQ(entry("127.0.1.1")->_missedCount, 0);
    }
}

TEST_F(StatusTimer, ASleepingNodeCountsNoMisses) {
    settings(30, 1);
    struct Row {
        int state;
        bool counts;
    } rows[] = {{0, false},  {PowerAutoS3, false}, {PowerManualS3, false}, {PowerStateW2S, false},
                {PowerStateS2W, false}, {PowerWorking, true}, {PowerError, true}, {PowerOff, true},
                {PowerUnknown, true}};
    // The test above records no power state and still counts misses. With S3 on, the recorded
    // state of the node decides.
    d_->s3_enabled = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        fake_now = t0_;
        // A new entry for each row, so the count after one late run is 0 or 1 and owes nothing to
        // earlier rows.
        watch("rgs1", {adapter("eth0", "127.0.1.1")});
        d_->node_pstate["rgs1"] = r.state;
        runAt(t0_ + 31);
        EXPECT_EQ(entry("127.0.1.1")->_missedCount, r.counts ? 1 : 0);
    }
    // A node without a recorded state counts none, and is entered with 0.
    d_->node_pstate.erase("rgs1");
    // Keeps the map from being empty, so the result is that of a node missing from it.
    d_->node_pstate["rgs3"] = PowerWorking;
    fake_now = t0_;
    watch("rgs1", {adapter("eth0", "127.0.1.1")});
    runAt(t0_ + 31);
    EXPECT_EQ(entry("127.0.1.1")->_missedCount, 0);
    // at() throws for a missing key, so this also proves that the run made the entry. The value
    // equals the first row's state, which counts no misses.
    EXPECT_EQ(d_->node_pstate.at("rgs1"), 0);
    // Each run asks for the power states.
    EXPECT_TRUE(rm_.waitForCount(1, GetPowerStateCmd));
}

TEST_F(StatusTimer, AMachineGoesDownWithItsLastInterfaceAndItsStartdIsReportedDown) {
    settings(30, 0);
    beat("127.0.1.1");
    beat("127.0.2.1");
    ASSERT_EQ(rec("rgs1")->machineHeartbeatStatusValue(), HB_UP);
    // Cleared after the beats, so a 1 seen later comes from the runs.
    d_->need_update(0);
    // eth0 stays silent; eth1 keeps beating.
    fake_now = t0_ + 31;
    // The clock is moved first, so eth1 was last heard at t0_ + 31 and eth0 at t0_. The run at +
    // 31 finds only eth0 late, and the one at + 62 finds eth1 31 seconds old.
    beat("127.0.2.1");
    runAt(t0_ + 31);
    EXPECT_EQ(status("127.0.1.1"), HB_DOWN);
    EXPECT_EQ(machineAdapter("rgs1", "eth0")->adapterHeartbeatStatusValue(), HB_DOWN);
    // One interface still up keeps the machine up, so there is nothing to forward yet and the
    // startd keeps its flag.
    EXPECT_EQ(rec("rgs1")->machineHeartbeatStatusValue(), HB_UP);
    EXPECT_EQ(d_->need_update(), 0);
    EXPECT_TRUE(rec("rgs1")->isSet(RegMgrMachine::STARTD_UP));
    LogCapture log(D_DAEMON | D_FULLDEBUG);
    runAt(t0_ + 62);
    EXPECT_EQ(status("127.0.2.1"), HB_DOWN);
    EXPECT_EQ(rec("rgs1")->machineHeartbeatStatusValue(), HB_DOWN);
    EXPECT_FALSE(rec("rgs1")->isSet(RegMgrMachine::STARTD_UP));
    EXPECT_EQ(d_->need_update(), 1);
    EXPECT_TRUE(has(log.text(), "HB: Setting machine rgs1 to HB_DOWN state\n"));
    // Both changes wait for the sending thread; the forwarding timer runs.
    EXPECT_EQ(d_->statusChangeQueue.size(), 2u);
    EXPECT_EQ(d_->statusChangeEvent.is_posted(), 1);
    // Polled, because the line need not be there yet when runAt returns.
    EXPECT_TRUE(eventually([&] { return has(log.text(), "can_update flag is set to 1.\n"); }));
}

TEST_F(StatusTimer, AQuietRunPostsAndDumpsNothingAndAnUpChangeBringsTheMachineUp) {
    LogCapture log(D_DAEMON | D_COMMAND);
    runAt(t0_ + 10);
    EXPECT_EQ(d_->statusChangeEvent.is_posted(), 0);
    const std::string quiet = log.take();
    EXPECT_FALSE(has(quiet, "HB:dump")) << quiet;
    EXPECT_TRUE(has(quiet, "exiting(1)"));
    // The update thread queued eth0's change; the machine is found down.
    beat("127.0.1.1");
    d_->statusChangeQueue.emplace_back("rgs1", "127.0.1.1");
    // Set after the beat, which itself marks the machine up; in the other order the run would have
    // nothing to bring up.
    rec("rgs1")->setMachineHeartbeatStatusValue(HB_DOWN);
    runAt(t0_ + 11);
    EXPECT_EQ(rec("rgs1")->machineHeartbeatStatusValue(), HB_UP);
    EXPECT_EQ(d_->statusChangeEvent.is_posted(), 1);
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "HB: Setting machine rgs1 to HB_UP state\n"));
    EXPECT_TRUE(has(text, "HB:dump: ADAPTER STATUS TREE DUMP\n"));
}

TEST_F(StatusTimer, ADownInterfaceOfAnUnknownMachineIsReported) {
    settings(30, 0);
    // This record is made here and not by the configuration, so the run finds no machine under the
    // host name of the late entry.
    RegMgrMachine ghost("ghost");
    QvAdapter a("eth9");
    a.setInterfaceAddress("127.0.1.99");
    a.setInterfaceNetmask("255.255.255.0");
    a.machine(&ghost);
    auto* e = new RegMgrAdapter(a, t0_);
    // 1 means the entry was filed, so unlike the refused duplicate above it is not deleted here.
    ASSERT_EQ(e->addAdapterToStatusPath(), 1);
    LogCapture log(D_ALWAYS);
    runAt(t0_ + 31);
    EXPECT_EQ(status("127.0.1.99"), HB_DOWN);
    EXPECT_TRUE(has(log.take(), "HB: Machine was not found for hostname ghost\n"));
    // The entry is taken out while ghost and its adapter still exist, since the path lives on
    // until TearDown. The removal by address is done holding the path's write lock.
    WRITE_LOCK(d_->adapterStatusPathLock, "test");
    RegMgrAdapter::removeAdapterFromStatusPath("127.0.1.99", AfInet);
    RELEASE_LOCK(d_->adapterStatusPathLock, "test");
}

// A machine the heartbeats take down is told to the resource manager by the
// woken forward (228) at once, not at the next periodic one: the timer does
// not tick on its own here.
TEST_F(StatusTimer, AMachineTakenDownIsForwardedByTheWokenTimer) {
    settings(30, 0);
    RegMgrMachine* m = rec("rgs1");
    m->status_flags = RegMgrMachine::STARTD_UP | RegMgrMachine::ACTIVE | RegMgrMachine::STARTD_REPORTED;
    // With Idle as the state beforehand, the "Down" looked for in the forwarded bytes has to come
    // from the run.
    m->set_startd_state("Idle");
    beat("127.0.1.1");
    beat("127.0.2.1");
    ASSERT_EQ(m->machineHeartbeatStatusValue(), HB_UP);
    // Beats and setup may have marked changes; they are cleared here so that the run's own changes
    // are what is left to forward.
    m->changeBits().resetChangeBits();
    d_->need_update(0);
    d_->can_update(1);
    const size_t before = count(rm_, ForwardStartdInfoTransaction);
    // Both adapters were last heard at t0_ and there are no retries, so this single run takes down
    // both, and the machine with them.
    runAt(t0_ + 31);
    ASSERT_EQ(m->machineHeartbeatStatusValue(), HB_DOWN);
    ASSERT_TRUE(rm_.waitForCount(before + 1, ForwardStartdInfoTransaction, 120000));
    std::optional<Received> last;
    // Earlier forwards may be in the list too, so the latest one is kept.
    for (const Received& r : rm_.received())
        if (r.command == ForwardStartdInfoTransaction) last = r;
    ASSERT_TRUE(last);
    std::string bytes;
    ASSERT_TRUE(last->reader().read([&](QvStream& s) {
        // The pointer starts null, so decoding allocates the buffer; its bytes are copied out by
        // length, as they are binary, and the buffer is then freed.
        datum d{};
        if (!s.route(&d)) return false;
        bytes.assign(d.dptr, static_cast<size_t>(d.dsize));
        std::free(d.dptr);
        return true;
    }));
    EXPECT_TRUE(has(bytes, "rgs1")) << "the down machine travels";
    EXPECT_TRUE(has(bytes, "Down"));
    // Taking the machine down raised the flag, and the forward has cleared it again.
    EXPECT_EQ(d_->need_update(), 0);
}
