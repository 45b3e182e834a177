// A resource manager for the startd's tests: it serves what a startd sends
// its manager and prints one line per transaction on standard output:
//
//   cmd N route 0x........ [data]
//
//   startd_fake_manager -p port -n node-name [-h startd-host -s startd-port -a N]
//                       [-e CODE]
//
// With -a it acknowledges the N-th verification request (263) with a 264 to
// the startd and prints "ack264 <answer>".
//
// With -e it answers each energy coefficient request (249) with CODE (default
// -1); a CODE of 1 or more is followed by a set of two rows: 2400000 KHz with
// coefficients 1, and 1800000 KHz with coefficients 0.
//
// A machine report (20) or all-adapters report (120) is decoded with the
// framework's decoder and its adapters printed after the head, each as
// " name:type:state:windows" (an aggregate's members follow it), and then
// the switch adapters' free windows, " free name=N ...".
//
// Prints "port N" once listening.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/HostResolver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/QvNetProcess.h"
#include "config/QvAdapter.h"
#include "config/QvMachine.h"
#include "config/QvSwitchAdapter.h"
#include "energy/QvCoEfficients.h"
#include "fwork/ReportBuffer.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"

namespace {

std::mutex out_lock;

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(out_lock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string head(int cmd, unsigned route) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "cmd %d route 0x%08x", cmd, route);
    return buf;
}

// An empty record.
template <int CMD>
class EmptyIn : public InboundTransAction {
public:
    EmptyIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        stream->skiprecord();
        say(head(CMD, routeFlag()));
    }
};

// One string.
template <int CMD>
class StringIn : public InboundTransAction {
public:
    StringIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        stream->decode();
        std::string v;
        if (!stream->route(v)) status_ = 0;
        stream->skiprecord();
        say(head(CMD, routeFlag()) + " " + v);
    }
};

// 264 to the startd; prints the startd's answer.
class VerifyAckOut : public OutboundTransAction {
public:
    VerifyAckOut() : OutboundTransAction(StartdVerifyAckCmd, SockStream) {}
    void do_command() override {
        stream->encode();
        int ack = -1;
        if (!stream->endofrecord(TRUE) || !receive_ack(ack)) {
            status_ = 0;
            return;
        }
        say("ack264 " + std::to_string(ack));
    }
    int reInit(int) override { return DEQUEUE; }
};

std::string startd_host;
int startd_port = 0;
int ack_after = 0;  // acknowledge the verification at that request
std::atomic<int> verify_requests{0};

// 263: the host-list flag; answered with an int.
class VerifyNeededIn : public InboundTransAction {
public:
    VerifyNeededIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        stream->decode();
        int flag = -1;
        if (!stream->route(flag)) status_ = 0;
        stream->skiprecord();
        say(head(StartdVerifyNeededCmd, routeFlag()) + " " + std::to_string(flag));
        if (!send_ack(0)) status_ = 0;
        // Sent beside this connection: the startd's sender waits for the
        // next answer here meanwhile.
        if (++verify_requests == ack_after && startd_port > 0) std::thread(sendAck).detach();
    }

    static void sendAck() {
        {
            auto* q = new MachineStreamQueue("startd", startd_port, AfInet, MachineQueue::QV_TOL);
            Machine* peer = Machine::get_machine(startd_host.c_str());
            auto* t = new VerifyAckOut;
            t->origin(QV_XactResd);
            t->destination(QV_XactStartd);
            q->enQueue(t, peer);
            q->drain();
            q->rel_ref(nullptr);
            peer->rel_ref(nullptr);
        }
    }
};

void listAdapters(QvAdapterList& l, std::string& out) {
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = l.next(c); a != nullptr; a = l.next(c)) {
        int windows = a->isKindOf(QV_SwitchAdapterType) ? static_cast<QvSwitchAdapter*>(a)->windowCount() : -1;
        out += " ";
        out += a->adapterName().data();
        out += ":";
        out += std::to_string(a->sub_type());
        out += ":";
        out += translateAdapterConnectionStateName(a->adapterConnectionStateValue());
        out += ":";
        out += std::to_string(windows);
        if (a->isKindOf(QV_AggregateAdapterType)) listAdapters(static_cast<QvAggregateAdapter*>(a)->managedAdapters(), out);
    }
}

void listFree(QvAdapterList& l, std::string& out) {
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = l.next(c); a != nullptr; a = l.next(c)) {
        if (a->isKindOf(QV_SwitchAdapterType)) {
            out += " ";
            out += a->adapterName().data();
            out += "=";
            out += std::to_string(static_cast<QvSwitchAdapter*>(a)->windowIds().availableCount());
        }
        if (a->isKindOf(QV_AggregateAdapterType)) listFree(static_cast<QvAggregateAdapter*>(a)->managedAdapters(), out);
    }
}

template <int CMD>
class ReportIn : public InboundTransAction {
public:
    ReportIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        stream->decode();
        datum* d = ReportBuffer::receive(*stream, machine, "cannot receive the report from %s\n");
        stream->skiprecord();
        std::string line = head(CMD, routeFlag());
        if (d != nullptr) {
            QvStream in(d, XDR_DECODE);
            in.routeFlag(routeFlag());
            QvMachine* m = nullptr;
            if (CMD == StartdInfoTransaction) {
                Element* gi = nullptr;
                Element::route_decode(in, gi);
                Element::discard(gi);
                static QvMachine* held = [] {
                    auto* h = new QvMachine("reported");
                    h->get_ref(nullptr);
                    return h;
                }();
                int type = 0;
                in.route(type);
                for (int spec = 0; in.route(spec) && spec != 0;)
                    if (!held->decode(static_cast<QV_Specification>(spec), in)) break;
                m = held;
            } else {
                Element* e = nullptr;
                if (Element::route_decode(in, e)) m = dynamic_cast<QvMachine*>(e);
            }
            if (m != nullptr) {
                listAdapters(m->adapterList(), line);
                std::string free;
                listFree(m->adapterList(), free);
                if (!free.empty()) {
                    line += " free";
                    line += free;
                }
            }
            if (CMD != StartdInfoTransaction && m != nullptr) Element::discard(m);
            ReportBuffer::discard(d);
        }
        say(line);
    }
};

int energy_code = -1;

// 249: an empty record; answered with the code (and a set).
class EnergyIn : public InboundTransAction {
public:
    EnergyIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        stream->skiprecord();
        say(head(GetEnergyCoEfficientsCmd, routeFlag()));
        stream->encode();
        int code = energy_code;
        if (!stream->route(code)) {
            status_ = 0;
            return;
        }
        if (code >= 1) {
            QvCoEfficients set;
            set.addRow(2400000, 1, 1, 1, 1, 1, 1);
            set.addRow(1800000, 0, 0, 0, 0, 0, 0);
            Element* e = &set;
            if (!stream->route(e)) status_ = 0;
        }
        if (!stream->endofrecord(TRUE)) status_ = 0;
    }
};

class FakeManager : public QvNetProcess {
public:
    int initialize(int argc, char** argv) override {
        int c;
        while ((c = getopt(argc, argv, "p:n:s:h:a:e:")) != -1) {
            switch (c) {
            case 's': startd_port = std::atoi(optarg); break;
            case 'h': startd_host = optarg; break;
            case 'a': ack_after = std::atoi(optarg); break;
            case 'e': energy_code = std::atoi(optarg); break;
            case 'p': port_ = std::atoi(optarg); break;
            case 'n': HostResolver::setLocalName(optarg); break;
            default: return 2;
            }
        }
        int rc = QvNetProcess::initialize(argc, argv);
        if (rc != 0) return rc;
        command_table->initCmd(StartdShutdownCmd, "StartdShutdown", CommandDriver<EmptyIn<StartdShutdownCmd>>::run);
        command_table->initCmd(StartdVerifyNeededCmd, "StartdVerifyNeeded", CommandDriver<VerifyNeededIn>::run);
        command_table->initCmd(SendPowerModeCmd, "SendPowerMode", CommandDriver<StringIn<SendPowerModeCmd>>::run);
        command_table->initCmd(GetEnergyCoEfficientsCmd, "GetEnergyCoEfficients", CommandDriver<EnergyIn>::run);
        command_table->initCmd(StartdInfoTransaction, "StartdInfo", CommandDriver<ReportIn<StartdInfoTransaction>>::run);
        command_table->initCmd(SendAllAdapters, "SendAllAdapters", CommandDriver<ReportIn<SendAllAdapters>>::run);
        return 0;
    }
    int startThreads() override {
        auto* li = new InetListenInfo(port_, "resd");
        if (startListener(li) != 0) return 1;
        say("port " + std::to_string(li->port()));
        return 0;
    }

private:
    int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    FakeManager m;
    return m.main(argc, argv);
}
