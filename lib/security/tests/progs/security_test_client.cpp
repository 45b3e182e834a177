// A sender for the transport security tests: queues one transaction and
// prints its answer.
//
//   security_test_client (-h host -p port | -u path) [-n node-name] [-c command]
//                        [-U service-path] [-P command:uid:name:age] [-S]
//                        [-O command:uid:name:age] [-J uid:name]
//
// As a daemon (the default) it proves the cluster secret; with -U it is a
// user's program, whose credentials come from the service at service-path
// ("-" for none). -P sends command parameters (the parameters' command, the
// user id and name, and a time stamp age seconds ago); -S seals them. -O
// sends them as a checkpoint order's parameters object instead (sealed
// with -S); -J sends a job owned by that user. Prints
// "ack N" and exits 0 when it got an answer, else exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "api/common/CkptParms.h"
#include "api/common/CmdAuthentication.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/Printer.h"
#include "util/PrinterToStderr.h"
#include "util/dprintf.h"

namespace {

struct Parms {
    bool present = false;
    bool asObject = false;
    bool job = false;
    bool sealed = false;
    int command = 0, uid = 0;
    std::string name;
    int64_t stamp = 0;
};

class AskOutbound : public OutboundTransAction {
public:
    AskOutbound(int command, const Parms& p, int* ack, bool* got)
        : OutboundTransAction(command, SockStream), parms_(p), ack_(ack), got_(got) {}

    void do_command() override {
        stream->encode();
        if (parms_.present && !(parms_.job ? sendJob() : parms_.asObject ? sendOrder() : sendParms())) {
            status_ = 0;
            return;
        }
        if (!stream->endofrecord(TRUE) || !receive_ack(*ack_)) {
            status_ = 0;
            return;
        }
        *got_ = true;
    }

    int reInit(int) override { return DEQUEUE; }

private:
    bool sendParms() {
        std::vector<unsigned int> seal;
        if (parms_.sealed &&
            StreamSecurity::sealCmdParms(parms_.command, parms_.uid, parms_.name.c_str(), parms_.stamp, seal) != 0)
            return false;
        unsigned n = static_cast<unsigned>(seal.size());
        if (!stream->route(parms_.command) || !stream->route(parms_.uid) || !stream->route(parms_.name) ||
            !stream->route(parms_.stamp) || !stream->route(n))
            return false;
        for (unsigned& w : seal)
            if (!stream->route(w)) return false;
        return true;
    }

    bool sendOrder() {
        auto* p = new CkptParms(CMD_FROM_SCHEDD);
        p->setCmd(parms_.command);
        p->setUid(static_cast<uid_t>(parms_.uid));
        p->setName(parms_.name.c_str());
        p->setTimeStamp(static_cast<time_t>(parms_.stamp));
        p->stepId = "nodea.1.0";
        bool ok = !parms_.sealed || enCryptData(p, p->encryptionData()) == 0;
        Element* e = p;
        ok = ok && stream->route(e);
        Element::discard(p);
        return ok;
    }

    bool sendJob() {
        auto* job = new Job;
        job->id("nodea.7");
        auto* cred = new Credential;
        cred->uid(static_cast<uid_t>(parms_.uid));
        cred->userName(parms_.name.c_str());
        job->credential(*cred);
        Element* e = job;
        bool ok = stream->route(e);
        Element::discard(job);
        return ok;
    }

    Parms parms_;
    int* ack_;
    bool* got_;
};

bool parseParms(const char* text, Parms& p) {
    std::stringstream in(text);
    std::string cmd, uid, name, age;
    if (!std::getline(in, cmd, ':') || !std::getline(in, uid, ':') || !std::getline(in, name, ':') ||
        !std::getline(in, age))
        return false;
    p.present = true;
    p.command = std::atoi(cmd.c_str());
    p.uid = std::atoi(uid.c_str());
    p.name = name;
    p.stamp = static_cast<int64_t>(time(nullptr)) - std::atoll(age.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    Printer::setDefPrinter(new Printer(new PrinterToStderr, D_ALWAYS));
    dprintf_set_command("security_test_client");

    std::string host, path, service;
    bool user = false;
    int port = -1, command = 22;
    Parms parms;
    int c;
    while ((c = getopt(argc, argv, "h:p:u:n:c:U:P:O:J:S")) != -1) {
        switch (c) {
        case 'h': host = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 'u': path = optarg; break;
        case 'n': HostResolver::setLocalName(optarg); break;
        case 'c': command = std::atoi(optarg); break;
        case 'U':
            user = true;
            service = optarg;
            break;
        case 'P':
            if (!parseParms(optarg, parms)) return 2;
            break;
        case 'O':
            if (!parseParms(optarg, parms)) return 2;
            parms.asObject = true;
            break;
        case 'J':
            if (!parseParms((std::string("0:") + optarg + ":0").c_str(), parms)) return 2;
            parms.job = true;
            break;
        case 'S': parms.sealed = true; break;
        default: return 2;
        }
    }
    if (user) {
        StreamSecurity::setupUser(service == "-" ? nullptr : service.c_str());
    } else if (StreamSecurity::setupDaemon() != 0) {
        return 1;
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
    auto* t = new AskOutbound(command, parms, &ack, &got);
    t->origin(user ? QV_XactCommand : QV_XactSchedd);
    t->destination(QV_XactSchedd);
    queue->enQueue(t, peer);
    queue->drain();
    queue->rel_ref(nullptr);
    if (!got) return 1;
    std::printf("ack %d\n", ack);
    std::fflush(stdout);
    return 0;
}
