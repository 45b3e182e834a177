// A small daemon on the frame for the peer library's tests. It plays a
// resource manager: a startd registers in two steps (its name and CPUs, then
// the ticket it was given), and the daemon passes the machine on to its
// central manager; it also takes heartbeats (as datagrams or on streams),
// pings, and executables (a long string, for peers that stall).
//
//   peer_test_daemon [-p port] [-u path] [-g udp-port] [-x dgram-path]
//                    [-n node] [-t seconds] [-l limit] [-f host:port]
//                    [-w name]... [-v]
//
// Prints "port N", "path P", "dgram port N" and "dgram path P" once
// listening, a line per transaction served, and "counters NAME ..." per peer
// that sent a transaction, and per peer named with -w, when it ends. -t sets
// the stream time-out, -l the limit on connection threads, -f where machines
// are passed on; -v adds the frame's traces to the standard error.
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
#include "fwork/ConnectionStream.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/HostResolver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetDgramListenInfo.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "fwork/UnixDgramListenInfo.h"
#include "fwork/UnixListenInfo.h"
#include "fwork/testing/TestDaemonIo.h"
#include "util/Printer.h"

namespace {

using test_daemon::say;
std::string peer_of(Machine* m) { return test_daemon::notePeer(m); }

std::mutex ticket_lock;
int tickets = 1000;  // under ticket_lock

MachineQueue* forward_queue = nullptr;
Machine* forward_machine = nullptr;

// The machine passed on to the central manager, which answers one int.
class ForwardMachine : public OutboundTransAction {
public:
    ForwardMachine(std::string name, int cpus)
        : OutboundTransAction(StartdInfoTransaction, SockStream), name_(std::move(name)), cpus_(cpus) {
        origin(QV_XactResd);
        destination(QV_XactCM);
    }
    void do_command() override {
        stream->encode();
        int ack = -1;
        if (!stream->route(name_) || !stream->route(cpus_) || !stream->endofrecord(TRUE) || !receive_ack(ack)) {
            status_ = 0;
            return;
        }
        say("forwarded " + name_ + " ack " + std::to_string(ack));
    }
    int reInit(int) override {
        say("forward of " + name_ + " failed");
        return DEQUEUE;
    }

private:
    std::string name_;
    int cpus_;
};

// Step one: the startd's name and CPUs, answered with a ticket. Step two, in
// the same transaction: the ticket back, answered 1 when it is the one given.
class RegisterStartd : public InboundTransAction {
public:
    RegisterStartd(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        std::string name;
        int cpus = 0;
        stream->decode();
        if (!stream->route(name) || !stream->route(cpus)) {
            status_ = 0;
            return;
        }
        int ticket;
        {
            std::lock_guard<std::mutex> g(ticket_lock);
            ticket = ++tickets;
        }
        if (!send_ack(ticket)) {
            status_ = 0;
            return;
        }
        int back = 0;
        stream->decode();
        if (!stream->skiprecord() || !stream->route(back)) {
            status_ = 0;
            return;
        }
        bool confirmed = back == ticket;
        if (!send_ack(confirmed ? 1 : 0)) {
            status_ = 0;
            return;
        }
        say("registered " + name + " cpus " + std::to_string(cpus) + " from " + peer_of(machine) +
            (confirmed ? "" : " unconfirmed"));
        if (confirmed && forward_queue) forward_queue->enQueue(new ForwardMachine(name, cpus), forward_machine);
    }
};

class Heartbeat : public InboundTransAction {
public:
    Heartbeat(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        bool dgram = dynamic_cast<ConnectionStream*>(stream) == nullptr;
        say(std::string("heartbeat from ") + peer_of(machine) + (dgram ? " by datagram" : " by stream"));
    }
};

class Ping : public InboundTransAction {
public:
    Ping(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        stream->decode();
        if (!stream->route(v) || !send_ack(v + 1)) {
            status_ = 0;
            return;
        }
        say("ping " + std::to_string(v) + " from " + peer_of(machine));
    }
};

// A number and a long text, answered with the text's length.
class Executable : public InboundTransAction {
public:
    Executable(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int id = 0;
        std::string text;
        stream->decode();
        stream->setMaxDecodeLength(1u << 20);
        if (!stream->route(id) || !stream->route(text) || !send_ack(static_cast<int>(text.size()))) {
            status_ = 0;
            say("executable from " + peer_of(machine) + " failed");
            return;
        }
        say("executable " + std::to_string(id) + " of " + std::to_string(text.size()) + " bytes from " +
            peer_of(machine));
    }
};

class TestDaemon : public QvNetProcess {
public:
    int initialize(int argc, char** argv) override {
        int c;
        while ((c = getopt(argc, argv, "p:u:g:x:n:t:l:f:w:v")) != -1) {
            switch (c) {
            case 'p': listeners_.port = std::atoi(optarg); break;
            case 'u': listeners_.path = optarg; break;
            case 'g': listeners_.dgramPort = std::atoi(optarg); break;
            case 'x': listeners_.dgramPath = optarg; break;
            case 'n': HostResolver::setLocalName(optarg); break;
            case 't': NetRecordStream::timeout_interval = std::atoi(optarg); break;
            case 'l': NetProcess::connection_thread_limit = std::atoi(optarg); break;
            case 'f': forward_ = optarg; break;
            case 'w': {
                std::lock_guard<std::mutex> g(test_daemon::outLock());
                test_daemon::peerNames().insert(optarg);
                break;
            }
            case 'v': verbose_ = true; break;
            default: return 2;
            }
        }
        int rc = QvNetProcess::initialize(argc, argv);
        if (rc != 0) return rc;
        command_table->initCmd(StartdInfoTransaction, "StartdInfo", CommandDriver<RegisterStartd>::run);
        command_table->initCmd(CMheartbeatCmd, "CMheartbeat", CommandDriver<Heartbeat>::run);
        command_table->initCmd(PingCmd, "Ping", CommandDriver<Ping>::run);
        command_table->initCmd(SendExecutableCmd, "SendExecutable", CommandDriver<Executable>::run);
        return 0;
    }

    int startThreads() override { return test_daemon::startListeners(*this, listeners_); }

    void init_printer() override {
        if (verbose_ && Printer::defPrinter()) Printer::defPrinter()->setDebugFlags(D_ALWAYS | D_DAEMON);
    }

    void init_queues() override {
        std::string::size_type colon = forward_.rfind(':');
        if (colon == std::string::npos) return;
        forward_machine = Machine::get_machine(forward_.substr(0, colon).c_str());
        forward_queue = new MachineStreamQueue("negotiator", std::atoi(forward_.c_str() + colon + 1), AfInet,
                                               MachineQueue::QV_TOL);
    }

private:
    test_daemon::Listeners listeners_;
    std::string forward_;
    bool verbose_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int rc;
    {
        TestDaemon daemon;
        rc = daemon.main(argc, argv);
        if (forward_queue) forward_queue->rel_ref(nullptr);
    }
    test_daemon::printCounters([](TransActionCounter& c) {
        return "connections " + std::to_string(c.getData(TOTAL_CONNECTIONS)) + " failed-connections " +
               std::to_string(c.getData(FAILED_CONNECTIONS)) + " in " + std::to_string(c.getData(TOTAL_IN_TRANSACTIONS)) +
               " failed-in " + std::to_string(c.getData(FAILED_IN_TRANSACTIONS));
    });
    return rc;
}
