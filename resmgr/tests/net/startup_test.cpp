// The resource manager's start-up and SIGTERM in process, with every debug
// category in the log: the listening hold's trace, the one notice to the
// master of the node, the up event once, and on SIGTERM the down event
// before the frame's shutdown and exit code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ResMgrNode.h"
#include "fwork/AllCommands.h"
#include "resmgr/ResMgrDaemon.h"
#include "standins/peer/Peer.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"

namespace {

// Runs a whole daemon on a second thread of the test process while the test's own thread plays the
// master, sends the signal and then judges the run. The evidence is what the master's peer
// received and the order of lines in the log file. Both are read after the daemon's thread has
// been joined, so the record is complete and offsets into the one log text can be compared with
// each other.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ResMgrStartup, NotifiesTheMasterOnceAndEndsInOrderOnSigterm) {
    ResMgrNode node(1);
    node.address = "127.0.0.1";
    node.name = "localhost";
    Peer master;
    // The master listens before the daemon starts, so the notice finds someone to take it.
    ASSERT_EQ(master.listenTcp(node.address.c_str(), node.master_port), node.master_port);
    node.writeConfiguration();
    setenv("QV_MASTER_CFG", node.masterConfig().c_str(), 1);
    setenv("QV_NODE_NAME", node.name.c_str(), 1);
    const std::string log = node.root + "/log/ResdLog";
    Printer::setDefPrinter(new Printer(new PrinterToFile(log.c_str(), "a"), ~0ULL));

    auto* d = new ResMgrDaemon();
    // -1 means that main has not returned; the wait below stops early on another value.
    std::atomic<int> rc{-1};
    std::string comm = node.comm(), dir = node.root + "/log";
    std::thread main_thread([&] {
        char* argv[] = {const_cast<char*>("Quarv_resource_mgr"), const_cast<char*>("-f"), const_cast<char*>("-c"),
                        comm.data(), const_cast<char*>("-C"), dir.data(), nullptr};
        rc = d->main(6, argv);
    });
    bool listening = false;
    // At most 3000 polls of 20 ms, about 60 seconds.
    for (int i = 0; i < 3000 && rc.load() == -1 && !(listening = node.listening()); ++i) usleep(20000);
    // Joined before the assertion can return, because destroying a joinable std::thread terminates
    // the process.
    if (!listening) main_thread.join();
    ASSERT_TRUE(listening) << "rc " << rc.load() << "\n" << ResMgrNode::read(log);
    // The signal waits for the notice, so that the shutdown cannot overtake it.
    ASSERT_TRUE(master.waitForCount(1, RESDnotifyCmd));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    main_thread.join();
    EXPECT_EQ(rc, 0);
    delete d;

    const std::vector<Received> got = master.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, RESDnotifyCmd);
    EXPECT_EQ(got[0].route, 0xC90000C1u);
    EXPECT_TRUE(got[0].complete);
    EXPECT_TRUE(got[0].body.empty());

    const std::string text = ResMgrNode::read(log);
    const size_t hold = text.find(
        "LOCK: (virtual int ResMgrDaemon::startThreads()) Initialized lock listening_count as held for read by 1 "
        "readers.  Current state is Shared Lock, 1 shared locks\n");
    const std::string up = "Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes.\n";
    const std::string down = "Send QVR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n";
    ASSERT_NE(hold, std::string::npos) << text;
    EXPECT_EQ(count(text, up), 1u) << text;
    EXPECT_EQ(count(text, down), 1u) << text;
    const size_t killed = text.find("Killed by SIGTERM\n");
    ASSERT_NE(killed, std::string::npos) << text;
    // A missing up event would be npos, the largest size_t, and would pass here; the count above
    // catches that case.
    EXPECT_LT(hold, text.find(up));
    // The banner of config, before the listener's hold.
    const char* banner[] = {"**************************************************************\n",
                            "***       QUARV_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n",
                            "**************************************************************\n"};
    // Each search starts where the last match ended. The first and third banner lines are equal,
    // so a search from 0 would find the first one twice.
    size_t at = 0;
    for (const char* line : banner) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << text;
        at += std::strlen(line);
    }
    EXPECT_LT(at, hold);
    EXPECT_LT(text.find(up), killed);
    EXPECT_LT(killed, text.find(down));
    // The signal thread held no configuration lock: nothing of another's freed.
    EXPECT_NE(text.find("Configuration lock not held by this thread, nothing released", text.find(down)),
              std::string::npos)
        << text;
    Printer::setDefPrinter(nullptr);
}

}  // namespace
