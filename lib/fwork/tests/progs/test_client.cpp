// A small sender on the frame: queues one transaction and prints its answer.
//
//   fwork_test_client (-h host -p port | -u path) [-n node-name] [-c command]
//                     [-o origin] [-d destination] [-r retries]
//
// The transaction sends an empty body and reads one integer; the client
// prints "ack N" and exits 0 when it got one, 1 otherwise. A failed attempt
// is retried up to -r times (default 0), then dropped.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "sdo/stream/QvStream.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/Printer.h"
#include "util/PrinterToStderr.h"
#include "util/dprintf.h"

namespace {

class AskOutbound : public OutboundTransAction {
public:
    AskOutbound(int command, int retries, int* ack, bool* got)
        : OutboundTransAction(command, SockStream), retries_(retries), ack_(ack), got_(got) {}

    void do_command() override {
        stream->encode();
        if (!stream->endofrecord(TRUE) || !receive_ack(*ack_)) {
            status_ = 0;
            return;
        }
        *got_ = true;
    }

    int reInit(int attempt) override { return attempt <= retries_ ? RETRY : DEQUEUE; }

private:
    int retries_;
    int* ack_;
    bool* got_;
};

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    Printer::setDefPrinter(new Printer(new PrinterToStderr, D_ALWAYS));
    dprintf_set_command("fwork_test_client");
    if (StreamSecurity::setupDaemon() != 0) return 1;

    std::string host, path;
    int port = -1, command = 22, retries = 0;
    unsigned origin = QV_XactSchedd, destination = QV_XactResd;
    int c;
    while ((c = getopt(argc, argv, "h:p:u:n:c:o:d:r:")) != -1) {
        switch (c) {
        case 'h': host = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 'u': path = optarg; break;
        case 'n': HostResolver::setLocalName(optarg); break;
        case 'c': command = std::atoi(optarg); break;
        case 'o': origin = static_cast<unsigned>(std::atoi(optarg)); break;
        case 'd': destination = static_cast<unsigned>(std::atoi(optarg)); break;
        case 'r': retries = std::atoi(optarg); break;
        default: return 2;
        }
    }
    MachineQueue* queue;
    if (!path.empty())
        queue = new MachineQueue(path.c_str(), SockStream);
    else if (!host.empty() && port > 0)
        queue = new MachineStreamQueue("test", port, AfInet, MachineQueue::QV_TOL);
    else
        return 2;
    Machine* peer = Machine::get_machine(host.empty() ? HostResolver::localName().data() : host.c_str());

    int ack = -1;
    bool got = false;
    auto* t = new AskOutbound(command, retries, &ack, &got);
    t->origin(origin);
    t->destination(destination);
    queue->enQueue(t, peer);
    queue->drain();
    queue->rel_ref(nullptr);
    if (!got) return 1;
    std::printf("ack %d\n", ack);
    std::fflush(stdout);
    return 0;
}
