// One node of the hierarchical communique test: a small daemon that serves
// commands 102 and 103 with a payload that says what it sees.
//
//   hic_node -n NAME -P startd-port -S schedd-port [-t delivery-ms] [-H]
//            [-s dest,dest,... -f fanout]
//
// It listens on the port of its role: the sender (-s) on the schedd port,
// the others on the startd port. It prints "ready" once listening, then:
//   delivered NAME level L from NODE children C list A,B,...   (a delivery)
//   report FROM MACHINE CODE                                   (a failure at the originator)
//   success                                                    (every top node took it)
// With -H the delivery never ends.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/QvNetProcess.h"
#include "job/HierJobCmd.h"
#include "job/HierarchicalCommunique.h"
#include "job/HierarchicalFailureIn.h"
#include "job/HierarchicalMessageIn.h"
#include "thread/Thread.h"

namespace {

std::mutex out_lock;
bool hang = false;

// One write(2) per line: the process ends on SIGTERM through exit(), which flushes stdio, so a line
// still in stdout's buffer while being flushed could come out twice.
void say(const std::string& line) {
    std::lock_guard<std::mutex> g(out_lock);
    std::string out = line + "\n";
    const char* at = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
}

class TestPayload : public HierJobCmd {
public:
    void deliver(Semaphore* sem, int& status, HierarchicalCommunique& hc) override {
        std::string line = "delivered " + std::string(hc.destinations()[0].data()) + " level " +
                           std::to_string(hc.level()) + " from " + hc.cameFrom().data() + " children " +
                           std::to_string(hc.children()) + " list ";
        for (int i = 0; i < hc.destinations().size(); ++i) {
            if (i) line += ",";
            line += hc.destinations()[i].data();
        }
        say(line);
        status = 3;
        if (!hang) sem->v();
    }
    void reportFailure(QvMachine* from) override {
        for (int i = 0; i < errorMachineCount(); ++i) {
            string m;
            int code = getErrorMachine(i, m);
            say("report " + std::string(from ? from->name().data() : "none") + " " + m.data() + " " +
                std::to_string(code));
        }
    }
    void reportSuccess() override { say("success"); }
};

class Node : public QvNetProcess {
public:
    int initialize(int argc, char** argv) override {
        int c;
        while ((c = getopt(argc, argv, "n:P:S:t:Hs:f:")) != -1) {
            switch (c) {
            case 'n': name_ = optarg; break;
            case 'P': HierarchicalCommunique::daemonPort(QV_XactStartd, std::atoi(optarg)); break;
            case 'S': HierarchicalCommunique::daemonPort(QV_XactSchedd, std::atoi(optarg)); break;
            case 't': HierarchicalCommunique::delivery_timeout_ms = std::atoi(optarg); break;
            case 'H': hang = true; break;
            case 's': dests_ = optarg; break;
            case 'f': fanout_ = std::atoi(optarg); break;
            default: return 2;
            }
        }
        HostResolver::setLocalName(name_.c_str());
        HierJobCmd::_allocFcn = []() -> HierJobCmd* { return new TestPayload(); };
        int rc = QvNetProcess::initialize(argc, argv);
        if (rc != 0) return rc;
        command_table->initCmd(HierarchicalMessageCmd, "HierarchicalMessage",
                               CommandDriver<HierarchicalMessageIn>::run);
        command_table->initCmd(HierarchicalFailureCmd, "HierarchicalFailure",
                               CommandDriver<HierarchicalFailureIn>::run);
        return 0;
    }

    int startThreads() override {
        unsigned kind = dests_.empty() ? QV_XactStartd : QV_XactSchedd;
        if (startListener(new InetListenInfo(HierarchicalCommunique::daemonPort(kind), "hic")) != 0) return 1;
        say("ready");
        if (dests_.empty()) return 0;
        auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        hc->originator(string(name_.c_str()));
        hc->fanout(fanout_);
        for (size_t at = 0; at <= dests_.size();) {
            size_t comma = dests_.find(',', at);
            if (comma == std::string::npos) comma = dests_.size();
            hc->addDestination(string(dests_.substr(at, comma - at).c_str()));
            at = comma + 1;
        }
        hc->data(new TestPayload());
        hc->get_ref(nullptr);
        return Thread::start(Thread::default_attrs, HierarchicalCommunique::rootSendThread, hc,
                             Thread::UNCONTROLLED_THREAD, "HierarchicalCommunique::rootSend") < 0;
    }

private:
    std::string name_;
    std::string dests_;
    int fanout_ = 2;
};

}  // namespace

int main(int argc, char** argv) {
    Node node;
    return node.main(argc, argv);
}
