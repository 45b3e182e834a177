// A step whose starter cannot be registered with process tracking (the
// startd's group has no tasks file) still starts, and the node is drained
// with the tracking failure's text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "startd/tests/proc/InProcessNode.h"

using namespace inproc;

namespace {

constexpr time_t Dispatched = 1700000700;
const char* const Script = "status READY 20\nstatus RUNNING 20\ntasks_ended 20\nstatus COMPLETED 20\nexit 0 20\n";

TEST(TrackingStart, AFailedRegistrationDrainsTheNode) {
    {
        InProcessNode n("CLASS = small\nMAX_STARTERS = 2\n", Script);
        ASSERT_TRUE(n.ok);
        // Tracking as a start left it, over a group without its tasks file.
        const std::string root = n.root + "/freezer/Quarv";
        fs::create_directories(root + "/" + std::to_string(getpid()));
        n.d->qv_freezer_dir = root.c_str();
        n.d->the_startd_pid = std::to_string(getpid()).c_str();
        n.d->process_tracking = 1;
        const std::string id = "schedd86.70.0";
        StartdJobStartOrder* o = n.order(id, Dispatched);
        EXPECT_TRUE(n.deliver(o).empty());
        o->rel_ref("test");
        ASSERT_TRUE(waitFor([&] {
            return n.log().find("Process tracking failure occured for Step " + id + ", rc=-1, errno=") !=
                   std::string::npos;
        })) << n.log();
        EXPECT_TRUE(waitFor([&] { return n.log().find("Got DRAIN command, type = 0.\n") != std::string::npos; }))
            << n.log();
        EXPECT_NE(std::string::npos, n.log().find("Can not open file " + root + "/" + std::to_string(getpid()) +
                                                  "/tasks, errno=2 ["))
            << n.log();
        // The step still runs to its end.
        EXPECT_TRUE(waitFor([&] {
            auto all = n.statuses();
            return !all.empty() && all.back().state == Status::STATE_COMPLETED;
        })) << n.log();
        EXPECT_TRUE(waitFor([&] { return live_steps.load() == 0; })) << live_steps.load();
        EXPECT_TRUE(waitFor([&] { return n.d->Starters.shutdownActiveCount() == 0; }));
        n.d->process_tracking = 0;
    }
    EXPECT_EQ(0, live_steps.load());
}

}  // namespace
