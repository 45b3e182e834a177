// Report ticks, class orders, the central-role notices and rereads at once:
// nothing deadlocks and the locks are always taken in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "SysFixture.h"
#include "config/QvConfigReader.h"
#include "config/QvMachineGroupInstance.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/HostResolver.h"
#include "startd/CentralRoleNotice.h"
#include "startd/Startd.h"
#include "startd/StartdLockOrder.h"
#include "startd/StartdMachine.h"
#include "startd/virt_mem.h"
#include "thread/tests/LogCapture.h"

// Four threads share one Startd and one machine. Three of them loop until stop is set, and the
// fourth sets it once its rereads are done. A deadlock shows as a test that hangs in join, a wrong
// lock order as a count above zero at the end.
TEST(Stress, TicksOrdersNoticesAndRereadsTogether) {
    SysFixture fx;
    fx.write("proc/meminfo", SysFixture::meminfo(2048000, 1024000));
    fx.write("proc/stat", "swap 0 0\n");
    fx.write("proc/loadavg", "0.50 0.40 0.30 1/1 1\n");
    virt_mem_reset();
    ConfigFiles files;
    files.config("ADMIN_FILE = Quarv_admin\nSTARTER = /bin/true\nRELEASEDIR = /tmp\nCLASS = small(2) large\n");
    files.admin("node31: type = machine\n  machine_group = frame1\nframe1: type = machine_group\n");
    HostResolver::setLocalName("node31");
    QvConfigReader::install();
    // The count is static and outlives a single test, so it has to start from zero here.
    StartdLockOrder::resetViolations();
    {
        // This scope closes before the violation count is read, so locks taken while the Startd is
        // destroyed are counted too.
        LogCapture quiet(0);
        Startd s(1);
        s.verification_needed = false;
        s.handleSighup();
        auto* m = dynamic_cast<StartdMachine*>(QvMachine::get_machine("node31"));
        ASSERT_NE(m, nullptr);
        StartdMachine::setLocal(m);
        auto* gi = new QvMachineGroupInstance;
        gi->set_name(string("frame1.1"));
        // The context timer already runs: its reports read the instance
        // under the machine lock.
        m->writeLock("test");
        m->set_machine_group_instance(gi);
        m->unLock("test");
        s.handleSighup();
        ASSERT_NE(m->getCurrentRunpolicy(), nullptr);

        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!stop) {
                m->evaluateLoad();
                s.update_collector();
            }
        });
        threads.emplace_back([&] {
            Vector<string> all(0, 5), one(0, 5);
            all.insert(string("allclasses"));
            one.insert(string("small"));
            while (!stop) {
                m->drain_class(all);
                m->resume_class(one);
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                CentralRoleNotice::apply(CentralRoleNotice::CM, string("cm-elsewhere"), 238);
                CentralRoleNotice::apply(CentralRoleNotice::RESD, string(""), 238);
                CentralRoleNotice::apply(CentralRoleNotice::REGMGR, string("no-such-regmgr"), 238);
            }
        });
        threads.emplace_back([&] {
            // About a second of rereads, however fast the machine is.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // Both bounds must be met: if 20 rereads take 0.2 s the loop goes on for the full
            // second, and if each takes 0.1 s it still does all 20 and ends after about 2 s.
            for (int i = 0; i < 20 || std::chrono::steady_clock::now() < until; ++i) s.handleSighup();
            stop = true;
        });
        for (auto& t : threads) t.join();
        // Zero violations would prove little if no report had been made during the run.
        EXPECT_GT(s.reports_made.load(), 0);
        // The timers are cancelled before the machine and its instance are detached, since their
        // reports read that instance.
        s.shutting_down = 1;
        s.cancelAllTimers();
        StartdMachine::setLocal(nullptr);
        m->set_machine_group_instance(nullptr);
    }
    EXPECT_EQ(StartdLockOrder::violations(), 0);
    QvConfigReader::reset();
    HostResolver::setLocalName(nullptr);
    virt_mem_reset();
}
