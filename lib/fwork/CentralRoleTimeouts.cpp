#include "fwork/CentralRoleTimeouts.h"

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

int sendName(QvStream* stream, string& name) {
    if (stream == nullptr) return 0;
    stream->encode();
    return stream->route(name) && stream->endofrecord(TRUE) ? 1 : 0;
}

}  // namespace

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& name)
    : OutboundTransAction(CMtimeoutCmd, SockStream), central_manager(name) {
    destination(QV_XactMaster);
}

CMtimeoutOutboundTransaction::~CMtimeoutOutboundTransaction() = default;

void CMtimeoutOutboundTransaction::do_command() { status_ = sendName(stream, central_manager); }

RESDtimeoutOutboundTransaction::RESDtimeoutOutboundTransaction(const string& name)
    : OutboundTransAction(RESDtimeoutCmd, SockStream), resource_manager(name) {
    destination(QV_XactMaster);
}

RESDtimeoutOutboundTransaction::~RESDtimeoutOutboundTransaction() = default;

void RESDtimeoutOutboundTransaction::do_command() { status_ = sendName(stream, resource_manager); }

RoleAnnouncementOutboundTransaction::RoleAnnouncementOutboundTransaction(int command)
    : OutboundTransAction(command, SockStream) {
    destination(QV_XactMaster);
}

RoleAnnouncementOutboundTransaction::~RoleAnnouncementOutboundTransaction() = default;

void RoleAnnouncementOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

CentralRoleQueue::CentralRoleQueue(const char* service, int port, SocketFamily family, int tolerance,
                                   int timeout_command)
    : MachineStreamQueue(service, port, family, tolerance), timeout_command_(timeout_command) {}

CentralRoleQueue::~CentralRoleQueue() = default;

long CentralRoleQueue::timeoutsQueued() const {
    std::lock_guard<std::mutex> g(lock_);
    return queued_;
}

int CentralRoleQueue::queueTimeout(int timeout_command, const string& host) {
    Machine* me = Machine::get_machine(HostResolver::localName().data());
    if (me == nullptr) return 0;
    OutboundTransAction* t = timeout_command == RESDtimeoutCmd
                                 ? static_cast<OutboundTransAction*>(new RESDtimeoutOutboundTransaction(host))
                                 : new CMtimeoutOutboundTransaction(host);
    return me->queueStreamMaster(t);
}

void CentralRoleQueue::attemptSucceeded(OutboundTransAction* t) {
    Machine* m = t ? t->peerMachine() : nullptr;
    if (m == nullptr) return;
    std::lock_guard<std::mutex> g(lock_);
    down_.erase(std::string(m->name().data()));
}

void CentralRoleQueue::attemptFailed(OutboundTransAction* t) {
    Machine* m = t ? t->peerMachine() : nullptr;
    QvNetProcess* p = QvNetProcess::theQvNetProcess();
    if (m == nullptr || p == nullptr || p->transactionOrigin() == QV_XactMaster) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!down_.insert(std::string(m->name().data())).second) return;
    }
    dprintfx(D_ALWAYS, "%s: Cannot reach the %s on %s; telling this node's master.\n", p->myName(),
             timeout_command_ == RESDtimeoutCmd ? "resource manager" : "central manager", m->name().data());
    if (queueTimeout(timeout_command_, m->name())) {
        std::lock_guard<std::mutex> g(lock_);
        ++queued_;
    }
}
