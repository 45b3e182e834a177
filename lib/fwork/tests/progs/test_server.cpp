// A small daemon on the frame: it serves command 22, printing what it saw and
// answering one integer, and reports its peers' counters when it ends.
//
//   fwork_test_server [-p port] [-u path] [-n node-name] [-a answer] [-v]
//
// Prints "port N" and/or "path P" once listening, "route 0x... peer NAME uid U
// version V" for each command 22, and "counters NAME in I failed F" per peer
// at the end. -v adds the frame's traces to the standard error.
#include <unistd.h>
#include "util/DebugFlags.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/HostResolver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/UnixListenInfo.h"
#include "fwork/testing/TestDaemonIo.h"
#include "util/Printer.h"

namespace {

using test_daemon::say;

int answer = 4242;

class ResetInbound : public InboundTransAction {
public:
    ResetInbound(QvStream& s, Machine* m) : InboundTransAction(s, m) {}

    void do_command() override {
        char line[256];
        std::snprintf(line, sizeof line, "route 0x%08x peer %s uid %d version %d", routeFlag(),
                      machine ? machine->name().data() : "none", static_cast<int>(peerUid()), remoteVersion());
        say(line);
        if (machine) test_daemon::notePeer(machine);
        if (!send_ack(answer)) status_ = 0;
    }
};

class TestServer : public QvNetProcess {
public:
    int initialize(int argc, char** argv) override {
        int c;
        while ((c = getopt(argc, argv, "p:u:n:a:v")) != -1) {
            switch (c) {
            case 'p': listeners_.port = std::atoi(optarg); break;
            case 'u': listeners_.path = optarg; break;
            case 'n': HostResolver::setLocalName(optarg); break;
            case 'a': answer = std::atoi(optarg); break;
            case 'v': verbose_ = true; break;
            default: return 2;
            }
        }
        int rc = QvNetProcess::initialize(argc, argv);
        if (rc == 0) command_table->initCmd(ScheddResetCmd, "ScheddReset", CommandDriver<ResetInbound>::run);
        return rc;
    }

    int startThreads() override { return test_daemon::startListeners(*this, listeners_); }

    void init_printer() override {
        if (verbose_ && Printer::defPrinter()) Printer::defPrinter()->setDebugFlags(D_ALWAYS | D_DAEMON);
    }

private:
    test_daemon::Listeners listeners_;
    bool verbose_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int rc;
    {
        TestServer server;
        rc = server.main(argc, argv);
    }
    test_daemon::printCounters([](TransActionCounter& c) {
        return "in " + std::to_string(c.getData(TOTAL_IN_TRANSACTIONS)) + " failed " +
               std::to_string(c.getData(FAILED_IN_TRANSACTIONS));
    });
    return rc;
}
