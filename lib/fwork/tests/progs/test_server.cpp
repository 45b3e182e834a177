// A small daemon on the frame: it serves command 22, printing what it saw and
// answering one integer, and reports its peers' counters when it ends.
//
//   fwork_test_server [-p port] [-u path] [-n node-name] [-a answer] [-v]
//
// Prints "port N" and/or "path P" once listening, "route 0x... peer NAME uid U
// version V" for each command 22, and "counters NAME in I failed F" per peer
// at the end. -v adds the frame's traces to the standard error.
#include <unistd.h>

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
#include "util/Printer.h"

namespace {

std::mutex out_lock;
std::set<std::string> peers;  // under out_lock
int answer = 4242;

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(out_lock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class ResetInbound : public InboundTransAction {
public:
    ResetInbound(QvStream& s, Machine* m) : InboundTransAction(s, m) {}

    void do_command() override {
        char line[256];
        std::snprintf(line, sizeof line, "route 0x%08x peer %s uid %d version %d", routeFlag(),
                      machine ? machine->name().data() : "none", static_cast<int>(peerUid()), remoteVersion());
        say(line);
        if (machine) {
            std::lock_guard<std::mutex> g(out_lock);
            peers.insert(machine->name().data());
        }
        if (!send_ack(answer)) status_ = 0;
    }
};

class TestServer : public QvNetProcess {
public:
    int initialize(int argc, char** argv) override {
        int c;
        while ((c = getopt(argc, argv, "p:u:n:a:v")) != -1) {
            switch (c) {
            case 'p': port_ = std::atoi(optarg); break;
            case 'u': path_ = optarg; break;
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

    void init_printer() override {
        if (verbose_ && Printer::defPrinter()) Printer::defPrinter()->setDebugFlags(D_ALWAYS | D_FRAMEWORK_TRACE);
    }

    int startThreads() override {
        if (port_ >= 0) {
            auto* li = new InetListenInfo(port_, "test");
            if (startListener(li) != 0) return 1;
            say("port " + std::to_string(li->port()));
        }
        if (!path_.empty()) {
            if (startListener(new UnixListenInfo(path_.c_str())) != 0) return 1;
            say("path " + path_);
        }
        return 0;
    }

private:
    int port_ = -1;
    std::string path_;
    bool verbose_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int rc;
    {
        TestServer server;
        rc = server.main(argc, argv);
    }
    std::lock_guard<std::mutex> g(out_lock);
    for (const std::string& name : peers) {
        Machine* m = Machine::find_machine(name.c_str(), 1);
        if (m == nullptr) continue;
        std::printf("counters %s in %ld failed %ld\n", name.c_str(),
                    m->transactionCounter().getData(TOTAL_IN_TRANSACTIONS),
                    m->transactionCounter().getData(FAILED_IN_TRANSACTIONS));
        m->rel_ref(nullptr);
    }
    std::fflush(stdout);
    return rc;
}
