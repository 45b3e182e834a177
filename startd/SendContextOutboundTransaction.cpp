/*
 * Encodes a report of the local machine into a memory buffer in the constructor; do_command later
 * writes that buffer to the connection. The constructor takes the machine's write lock, then the
 * instance's lock, and holds both until the change bits are cleared. The encoding runs with the
 * thread's transaction and peer set to the destination, so ThreadSlots swaps them in and the
 * constructor restores them before the locks go. If either part cannot be encoded, the buffer is
 * dropped and buffered() stays false.
 */
#include "startd/SendContextOutboundTransaction.h"

#include <memory>

#include "config/QvMachineGroupInstance.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdLockOrder.h"
#include "startd/StartdMachine.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

unsigned kindOf(int to_whom) {
    switch (to_whom) {
    case 0: return QV_XactCM;
    case 2: return QV_XactRegMgr;
    default: return QV_XactResd;
    }
}

// Sets the thread's transaction and peer to the destination for the
// encoding, and puts them back however it ends.
class ThreadSlots {
public:
    // Without a Thread object for the caller nothing is saved, and restore does nothing. A null
    // peer leaves peerVersion as it was; only the transaction and remoteMachine change.
    ThreadSlots(TransAction* t, Machine* peer) : thread_(Thread::getThread()) {
        if (thread_ == nullptr) return;
        saved_t_ = thread_->transaction;
        saved_m_ = thread_->remoteMachine;
        saved_v_ = thread_->peerVersion;
        thread_->transaction = t;
        thread_->remoteMachine = peer;
        if (peer != nullptr) thread_->peerVersion = peer->getLastKnownVersion();
    }
    ~ThreadSlots() { restore(); }
    // Clearing thread_ makes a second call do nothing, so the constructor can restore early and
    // the destructor does not write the old values again.
    void restore() {
        if (thread_ == nullptr) return;
        thread_->transaction = saved_t_;
        thread_->remoteMachine = saved_m_;
        thread_->peerVersion = saved_v_;
        thread_ = nullptr;
    }

private:
    Thread* thread_;
    TransAction* saved_t_ = nullptr;
    Machine* saved_m_ = nullptr;
    int saved_v_ = -1;
};
}  // namespace

const char* SendContextOutboundTransaction::destinationName(int to_whom) {
    switch (to_whom) {
    case 0: return "central manager";
    case 2: return "region manager";
    default: return "resource manager";
    }
}

SendContextOutboundTransaction::SendContextOutboundTransaction(int to_whom)
    : OutboundTransAction(StartdInfoTransaction, SockStream), to_whom_(to_whom) {
    // Stays null for the central manager (0), so that encoding runs with the thread's own
    // peerVersion.
    Machine* peer = nullptr;
    if (QvNetProcess* p = QvNetProcess::theQvNetProcess())
        peer = to_whom == 2 ? p->regionalManagerMachine() : (to_whom == 1 ? p->resourceManagerMachine() : nullptr);
    origin(QV_XactStartd);
    destination(kindOf(to_whom));
    dprintfx((D_MACHINE | D_DAEMON), "SEND_CONTEXT: Preparing machine context buffer to send to %s.\n", destinationName(to_whom));

    StartdMachine* m = StartdMachine::local();
    if (m == nullptr) return;
    // The instance is replaced under the machine lock.
    m->writeLock(__PRETTY_FUNCTION__);
    QvMachineGroupInstance* gi = m->get_machine_group_instance(__PRETTY_FUNCTION__);
    ThreadSlots slots(this, peer);
    std::unique_ptr<QvStream> buf(new QvStream(&data_, XDR_ENCODE));
    buf->routeFlag(routeFlag());
    // A report that could not be buffered leaves nothing to send.
    auto dropBuffer = [&] {
        // The stream writes into data_, so it goes before the memory is freed; the empty datum
        // then gives the destructor nothing to free twice.
        buf.reset();
        std::free(data_.dptr);
        data_ = datum();
    };

    char iname[160];
    std::snprintf(iname, sizeof iname, "%s", gi ? gi->name().data() : "QvMachineGroupInstance");
    if (gi != nullptr) {
        StartdLockOrder::acquiring(StartdLockOrder::INSTANCE);
        WRITE_LOCK(gi->objectLock(), iname);
    }
    auto unlockAll = [&] {
        // Releases in the reverse order of taking; the instance's reference goes last, because its
        // lock is still being released before that.
        if (gi != nullptr) {
            RELEASE_LOCK(gi->objectLock(), iname);
            StartdLockOrder::released(StartdLockOrder::INSTANCE);
        }
        m->unLock(__PRETTY_FUNCTION__);
        if (gi != nullptr) gi->rel_ref(__PRETTY_FUNCTION__);
    };

    Element* gie = gi;
    if (gi == nullptr || !buf->route(gie)) {
        dropBuffer();
        slots.restore();
        unlockAll();
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer QvMachineGroupInstance portion of machine context.\n");
        return;
    }
    Element* me = m;
    if (!buf->route(me)) {
        dropBuffer();
        slots.restore();
        unlockAll();
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to buffer machine context.\n");
        return;
    }
    buf->endofrecord(TRUE);
    buf->routeFlag(0);
    // Ends the stream's use of data_ while the locks are still held; from here on the buffer
    // belongs to do_command and the destructor.
    buf.reset();
    slots.restore();
    m->resetChangeBits();
    gi->resetChangeBits();
    m->refreshAdapterList(0);
    m->refreshMachine(false);
    buffered_ = true;
    unlockAll();
}

SendContextOutboundTransaction::~SendContextOutboundTransaction() { std::free(data_.dptr); }

void SendContextOutboundTransaction::do_command() {
    stream->encode();
    if (!stream->route(&data_)) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send machine context.\n");
        status_ = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send endofrecord.\n");
        status_ = 0;
    }
}

// With _retries at 3, the calls answer RETRY for 3, 2 and 1, and DEQUEUE at 0.
int SendContextOutboundTransaction::reInit(int) { return _retries-- > 0 ? RETRY : DEQUEUE; }
