// The resource manager object in process: its ports and names, the cached
// socket path, the creation functions it installs, its own machine at start,
// and the machine record and index it builds on.
#include <gtest/gtest.h>

#include <string>

#include "config/QvConfig.h"
#include "fwork/HostResolver.h"
#include "resmgr/BTreeManager.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrStep.h"
#include "sdo/TypeRegistry.h"

namespace {

// Lets a test move the communication directory under the daemon.
class TestResMgr : public ResMgrDaemon {
public:
    // The timers are stopped in the derived destructor, which runs before any part of ResMgrDaemon
    // is torn down.
    ~TestResMgr() override { stopTimers(); }
    void commDir(const char* dir) { comm_directory = dir; }
};

TEST(ResMgrDaemonObject, PortsNamesAndOriginWithoutConfiguration) {
    // An ASSERT, because the ports and fields checked below are those of a daemon built with no
    // cluster; one left set by an earlier test would make them meaningless.
    ASSERT_EQ(QvConfig::this_cluster, nullptr);
    ResMgrDaemon d;
    EXPECT_EQ(ResMgrDaemon::theResMgr, &d);
    EXPECT_EQ(d.netprocessStreamPort(), 9618);
    EXPECT_EQ(d.netprocessDgramPort(), 0);
    EXPECT_STREQ(d.myDebugName(), "resd_debug");
    EXPECT_STREQ(d.myName(), ResMgrDaemon::resdName);
    EXPECT_STREQ(d.netprocessService(), ResMgrDaemon::ResourceManagerService);
    EXPECT_EQ(d.transactionOrigin(), 12u);
    EXPECT_FALSE(d._s3_support);
    EXPECT_EQ(d.capping_queue, nullptr);
    EXPECT_EQ(d.queue_header, nullptr);
    EXPECT_EQ(d.last_startd_verification_time, -1);
    EXPECT_EQ(d._local_cluster_id, -1);
    EXPECT_NE(d.resd_start_time, 0);
}

TEST(ResMgrDaemonObject, UnixPathIsBuiltOnceFromTheCommunicationDirectory) {
    TestResMgr d;
    d.commDir("/var/quarv/comm");
    // Copied into a string, so that the later check compares text and not two pointers that may be
    // to the same buffer.
    const std::string first = d.netprocessUnixPath();
    EXPECT_EQ(first, std::string("/var/quarv/comm/") + ResMgrDaemon::ResourceManagerUnixStreamFileName);
    // The path was fixed by the first call, so a later change of directory must not show. The
    // directory therefore has to be set before anything asks for the path.
    d.commDir("/elsewhere");
    EXPECT_EQ(std::string(d.netprocessUnixPath()), first);
}

TEST(ResMgrDaemonObject, MachinesAndStepsOfThisProcessAreTheDaemonsOwn) {
    ResMgrDaemon d;
    // The daemon has to exist before this call: its constructor installs the creation functions
    // that make a new name a ResMgrMachine instead of a plain QvMachine.
    QvMachine* m = QvMachine::get_machine("rm-made-node");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(dynamic_cast<ResMgrMachine*>(m), nullptr);

    // What a decoder asks for.
    Context* decoded_machine = TypeRegistry::create(QV_MachineType);
    ASSERT_NE(decoded_machine, nullptr);
    EXPECT_NE(dynamic_cast<ResMgrMachine*>(decoded_machine), nullptr);
    delete decoded_machine;
    Context* decoded_step = TypeRegistry::create(QV_StepType);
    ASSERT_NE(decoded_step, nullptr);
    EXPECT_NE(dynamic_cast<ResMgrStep*>(decoded_step), nullptr);
    delete decoded_step;
}

TEST(ResMgrDaemonObject, InitResdMarksOnlyAKnownOwnMachine) {
    ResMgrDaemon d;
    // The local name decides which machine init_resd looks for, so it is set before each call. The
    // result is 0 whether or not that machine is known.
    HostResolver::setLocalName("rm-own-unknown");
    EXPECT_EQ(d.init_resd(), 0);
    // Looked up, never made.
    EXPECT_EQ(QvMachine::find_machine("rm-own-unknown"), nullptr);

    HostResolver::setLocalName("rm-own-known");
    auto* own = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine("rm-own-known"));
    ASSERT_NE(own, nullptr);
    // Checked before the call, so that ACTIVE afterwards can only have come from init_resd.
    EXPECT_EQ(own->status_flags, 0u);
    EXPECT_EQ(d.init_resd(), 0);
    EXPECT_EQ(own->status_flags, ResMgrMachine::ACTIVE);
}

TEST(ResMgrDaemonObject, QueuesLockIsReleasedByUnlock) {
    ResMgrDaemon d;
    d.lockQueues(__func__);
    d.unlockQueues(__func__);
    // A second hold would hang if the first had not gone.
    d.lockQueues(__func__);
    d.unlockQueues(__func__);
    SUCCEED();
}

TEST(ResMgrMachineRecord, NewRecordStartsDownAndEmpty) {
    ResMgrMachine m("rm-fresh");
    EXPECT_EQ(m.status_flags, 0u);
    EXPECT_EQ(m.get_schedd_state(), scheddDown);
    EXPECT_EQ(m.startd_state(), "Down");
    EXPECT_EQ(m.start_time_stamp, 0);
    EXPECT_EQ(m.my_region_manager, nullptr);
    m.saveAdminValueOfEnforcedResource();
    EXPECT_EQ(m.admin_consumable_cpu, 0);
    EXPECT_EQ(m.admin_consumable_memory, 0);
    EXPECT_EQ(m.admin_consumable_virtual_memory, 0);
    EXPECT_EQ(m.admin_consumable_large_page_memory, 0);
}

TEST(ResMgrMachineRecord, SetConnectedTouchesOnlyItsBit) {
    ResMgrMachine m("rm-connect");
    // Two other bits are set first, so that a plain assignment to status_flags, in either
    // direction, would lose them and show.
    m.status_flags = ResMgrMachine::SCHEDD_UP | ResMgrMachine::ACTIVE;
    // The argument is a truth value: 5 sets the CONNECTED bit and is not itself stored in the
    // flags.
    m.set_connected(5);
    EXPECT_EQ(m.status_flags, ResMgrMachine::CONNECTED | ResMgrMachine::SCHEDD_UP | ResMgrMachine::ACTIVE);
    m.set_connected(0);
    EXPECT_EQ(m.status_flags, ResMgrMachine::SCHEDD_UP | ResMgrMachine::ACTIVE);
}

TEST(ResMgrMachineRecord, PowerStateKeepsThePreviousOnAChange) {
    ResMgrMachine m("rm-power");
    // Gives the record a known state first, so that the change to PowerAutoS3 has a definite
    // previous value to keep.
    m.PowerFlags(PowerWorking);
    m.PowerFlags(PowerAutoS3);
    EXPECT_EQ(m.PowerFlags(), PowerAutoS3);
    EXPECT_EQ(m.previousPowerFlags(), PowerWorking);
    // The same state again leaves the previous one alone.
    m.PowerFlags(PowerAutoS3);
    EXPECT_EQ(m.previousPowerFlags(), PowerWorking);
}

TEST(MachineIndex, HoldsEachMachineOnceWithAReference) {
    ResMgrDaemon d;
    auto* a = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine("rm-index-a"));
    auto* b = dynamic_cast<ResMgrMachine*>(QvMachine::get_machine("rm-index-b"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Read after get_machine, so references from making the machine are already in the base and
    // the checks below count only what the index adds or drops.
    const int a_refs = a->display_ref();
    {
        ResMgrDaemon::MachineTree tree(machine_prio_compare);
        // do_enqueue, do_dequeue and do_find are called with the tree's lock held by the caller;
        // find, further down, is called after the lock has been given back.
        tree.lock.p();
        EXPECT_EQ(tree.do_enqueue(b, nullptr), 1);
        EXPECT_EQ(tree.do_enqueue(a, nullptr), 1);
        // A duplicate is refused with 0 and takes no reference: after two attempts with the same
        // machine the count is a_refs + 1, not a_refs + 2.
        EXPECT_EQ(tree.do_enqueue(a, nullptr), 0);
        tree.lock.v();
        EXPECT_EQ(a->display_ref(), a_refs + 1);

        ResMgrMachine* found = tree.find(a);
        EXPECT_EQ(found, a);
        // One reference is the index's and one was taken by find for its caller, so each
        // successful find must be paired with a rel_ref.
        EXPECT_EQ(a->display_ref(), a_refs + 2);
        found->rel_ref(nullptr);

        tree.lock.p();
        EXPECT_EQ(tree.do_dequeue(a), 1);
        EXPECT_EQ(tree.do_dequeue(a), 0);
        EXPECT_EQ(tree.do_find(a), nullptr);
        EXPECT_EQ(tree.do_dequeue(b), 1);
        tree.lock.v();
        // Back at the starting count: the successful dequeue dropped the index's reference, and
        // the refused second one dropped nothing more.
        EXPECT_EQ(a->display_ref(), a_refs);
    }
}

}  // namespace
