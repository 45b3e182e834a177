#include "startd/SendAllAdaptersOutboundTransaction.h"

#include <cstdlib>
#include <memory>

#include "config/QvAdapter.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdMachine.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
const char* destinationText(unsigned kind) {
    switch (kind) {
    case QV_XactRegMgr: return "Region Manager";
    case QV_XactResd: return "Resource Manager";
    default: return "Central Manager";
    }
}
}  // namespace

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(unsigned int destination)
    : OutboundTransAction(SendAllAdapters, SockStream), destination_kind_(destination) {
    (void)my_dest;
    origin(QV_XactStartd);
    this->destination(destination);
    dprintfx(D_DAEMON, "SendAllAdapters: Preparing machine object buffer with adapter list.\n");
    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) return;
    m->writeLock(__PRETTY_FUNCTION__);
    READ_LOCK(m->managed_resource_lock, "");
    if (dprintf_flag_is_set(D_FULLDEBUG) && m->adapterList().size() > 0) {
        QvAdapterList::cursor_t c = nullptr;
        for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c))
            dprintfx(D_HEARTBEAT,
                     "HB: Sending adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t connection "
                     "state(%s)\n",
                     m->name().data(), a->adapterName().data(), a->interfaceAddressIpv4().data(),
                     a->interfaceNetmaskIpv4().data(),
                     translateAdapterConnectionStateName(a->adapterConnectionStateValue()));
    }
    auto buf = std::make_unique<QvStream>(&data_, XDR_ENCODE);
    buf->routeFlag(routeFlag());
    Element* me = m;
    const bool ok = buf->route(me) && buf->endofrecord(TRUE);
    buf->routeFlag(0);
    buf.reset();
    RELEASE_LOCK(m->managed_resource_lock, "");
    m->unLock(__PRETTY_FUNCTION__);
    if (!ok) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
        std::free(data_.dptr);
        data_ = datum();
        return;
    }
    buffered_ = true;
}

SendAllAdaptersOutboundTransaction::~SendAllAdaptersOutboundTransaction() { std::free(data_.dptr); }

void SendAllAdaptersOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendAllAdaptersOutboundTransaction::do_command() {
    const char* to = destinationText(destination_kind_);
    dprintfx(D_DAEMON, "SendAllAdapters: Sending machine object buffer with adapter list to %s.\n", to);
    stream->encode();
    if (!stream->route(&data_)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to %s.\n", to);
        status_ = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send endofrecord to %s.\n", to);
        status_ = 0;
    }
}

int SendAllAdaptersOutboundTransaction::reInit(int) {
    ++retry_count;
    return retry_count < retry_max ? RETRY : DEQUEUE;
}
