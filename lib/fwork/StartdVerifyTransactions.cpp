/*
 * Sends lists of startd host names as single records. The base class does the sending, the
 * optional wait for an answer and the counting of retries; the derived constructors choose
 * command, destination and whether an answer is due, then hand over the table with carry. status_
 * is set after each step, and the first failure ends the sending.
 */
#include "fwork/StartdVerifyTransactions.h"

#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/RefcountedHashtable.h"
#include "util/String.h"
#include "util/dprintf.h"

HostListOutboundTransaction::HostListOutboundTransaction(int command, unsigned destination, int retries,
                                                         bool answered)
    : OutboundTransAction(command, SockStream), retries_(retries), answered_(answered) {
    QvNetProcess* p = QvNetProcess::theQvNetProcess();
    // Without a process object, or when it gives QV_XactIgnore, the transaction goes out as coming
    // from QV_XactResd.
    const unsigned from = p != nullptr ? p->transactionOrigin() : QV_XactIgnore;
    origin(from != QV_XactIgnore ? from : QV_XactResd);
    this->destination(destination);
}

HostListOutboundTransaction::~HostListOutboundTransaction() {
    if (hosts_ != nullptr) hosts_->rel_ref(__PRETTY_FUNCTION__);
}

// Meant to be called once, from a constructor: a second call would overwrite hosts_ without
// releasing the first reference. The destructor gives back the one taken here.
void HostListOutboundTransaction::carry(RefcountedHashtable* hosts, const char* label) {
    hosts_ = hosts;
    if (hosts_ != nullptr) hosts_->get_ref(label);
}

void HostListOutboundTransaction::set_thread_control() { Thread::loseControl(); }

const char* HostListOutboundTransaction::peerName() const {
    return peerMachine() != nullptr ? peerMachine()->name().data() : "an unknown peer";
}

void HostListOutboundTransaction::do_command() {
    stream->encode();
    // The receiver learns from this count how many names to read, so the table must not change
    // until the loop is through. Three hosts go out as the int 3, three names and the end of the
    // record.
    int count = hosts_ != nullptr ? static_cast<int>(hosts_->size()) : 0;
    if (!(status_ = stream->route(count) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s: Cannot send host list count to %s.\n", __PRETTY_FUNCTION__, peerName());
        return;
    }
    if (hosts_ != nullptr) {
        for (const RefcountedHashtable::Node& n : *hosts_) {
            string name = n._key;
            if (!(status_ = stream->route(name) ? 1 : 0)) {
                dprintfx(D_ALWAYS, "%s: Cannot send startd host name to %s.\n", __PRETTY_FUNCTION__, peerName());
                return;
            }
        }
    }
    if (!(status_ = stream->endofrecord(TRUE) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s: Cannot send transaction to %s.\n", __PRETTY_FUNCTION__, peerName());
        return;
    }
    // An unanswered order is finished once its record is out; waiting here would block on an int
    // the receiver does not send.
    if (!answered_) return;
    int ack = 0;
    if (!(status_ = receive_ack(ack) ? 1 : 0))
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement from %s.\n", __PRETTY_FUNCTION__, peerName());
}

int HostListOutboundTransaction::reInit(int) {
    // The test comes before the decrement: with retries 3, three calls return RETRY and the fourth
    // returns DEQUEUE, leaving retries_ at -1.
    if (retries_-- > 0) return RETRY;
    dprintfx(D_ALWAYS, "%s: Maximum attempts to send transaction to %s failed. Transaction will not be retried.\n",
             __PRETTY_FUNCTION__, peerName());
    return DEQUEUE;
}

ForwardStartdVerifyOutboundTransaction::ForwardStartdVerifyOutboundTransaction(RefcountedHashtable* hosts,
                                                                               int retries)
    : HostListOutboundTransaction(Command, QV_XactSchedd, retries, true) {
    carry(hosts, __PRETTY_FUNCTION__);
}

StartdVerifyAckOutboundTransaction::StartdVerifyAckOutboundTransaction(RefcountedHashtable* hosts, int retries)
    : HostListOutboundTransaction(Command, hosts != nullptr ? QV_XactRegMgr : QV_XactStartd, retries, true) {
    carry(hosts, __PRETTY_FUNCTION__);
}

VerifyJobsOutboundTransaction::VerifyJobsOutboundTransaction(RefcountedHashtable* hosts, unsigned destination,
                                                             int retries)
    : HostListOutboundTransaction(Command, destination, retries, false) {
    carry(hosts, __PRETTY_FUNCTION__);
}

ConfirmDrainOutboundTransaction::ConfirmDrainOutboundTransaction(RefcountedHashtable* hosts, unsigned destination,
                                                                 int retries)
    : HostListOutboundTransaction(Command, destination, retries, false) {
    carry(hosts, __PRETTY_FUNCTION__);
}
