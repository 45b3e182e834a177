/*
 * Moves energy data between the startds, the daemon's shared energy fields and the resource
 * manager. One transaction downloads the coefficient set and stores it under energy_lock, and the
 * startds' coefficient requests are answered from that stored set. A node's power mode report
 * travels the other way: the inbound command checks the name it carries and queues an outbound
 * transaction that passes it on. The power state request fills node_pstate. Replies are decoded
 * into locals first, and the write lock is taken only to store what arrived.
 */
#include "regmgr/EnergyTransactions.h"

#include <vector>

#include "config/QvMachine.h"
#include "energy/QvCoEfficients.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "regmgr/RegMgrDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/String.h"
#include "util/dprintf.h"

namespace {

// A missing peer gives an empty text, so the log lines can print the name without a test of their
// own.
const char* nameOf(Machine* m) { return m != nullptr ? m->name().data() : ""; }

}  // namespace

// The command runs without the global control lock, so energy_lock is what guards the energy
// fields it reads.
void GetEnergyCoEfficientsCommand::set_thread_control() { Thread::loseControl(); }

// Answers with one int, followed by the coefficient set only when that int is 1. 0 says the
// function is disabled. -1 is the starting value and stays when there is no daemon object, when
// the data has not been downloaded yet, or when hasData is 1 but engCoeff is null.
void GetEnergyCoEfficientsCommand::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
    dprintfx(D_FULLDEBUG, "RegMgr: get coefficients request from stard %s.\n", nameOf(peerMachine()));
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    int r = -1;
    stream->encode();
    if (d == nullptr) {
        status_ = stream->route(r);
    } else {
        // Held until the set has been encoded, not just until the flags are read: the download
        // deletes the old set under the write lock, and that must not happen while route is
        // walking it.
        READ_LOCK(d->energy_lock, "energy lock");
        if (d->hasData == 1) {
            dprintfx(D_FULLDEBUG, "%s: The regmgr has data from resmgr\n", fn);
            if (d->engCoeff != nullptr) r = 1;
        } else if (d->hasData == 0) {
            dprintfx(D_FULLDEBUG, "%s: The energy function is disabled.\n", fn);
            r = 0;
        } else if (d->prepareEnergyData) {
            dprintfx(D_FULLDEBUG, "%s: The regmgr is downloading coefficients, try later.\n", fn);
        }
        dprintfx(D_FULLDEBUG, "%s: send back hasEngData %d to startd.\n", fn, r);
        status_ = stream->route(r);
        if (status_ && r > 0) {
            Element* e = d->engCoeff;
            status_ = stream->route(e);
        }
        RELEASE_LOCK(d->energy_lock, "energy lock");
    }
    // Sent even when a route above failed. status_ is only ever lowered here, so an earlier
    // failure is not hidden by a good end of record.
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", fn, nameOf(peerMachine()));
        status_ = 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Leave\n", fn);
}

void SendPowerModeCmdInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendPowerModeCmdInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: recv power mode from compute node %s.\n",
             nameOf(peerMachine()));
    // Version 230 is the first whose report is read; for 229 and below nothing is decoded or
    // queued.
    if (remoteVersion() > 229) {
        string host;
        stream->decode();
        status_ = stream->route(host);
        // Each test guards the next one: the name is compared only once it was received, and
        // queued only if it matches the peer. A report from node1 that carries node2 is logged and
        // goes no further.
        if (!status_)
            dprintfx(D_ALWAYS, "Cannot receive power mode from startd at %s\n", nameOf(peerMachine()));
        // A startd speaks for its own node only.
        else if (peerMachine() == nullptr || Machine::nameCompare(host.data(), nameOf(peerMachine())) != 0)
            dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: %s names another node (%s); dropped.\n",
                     nameOf(peerMachine()), host.data());
        else if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr)
            d->queueResourceManager(new SendPowerModeOutboundTransaction(host));
    }
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: leave.\n");
}

GetEnergyCoefficientsOutboundTransaction::GetEnergyCoefficientsOutboundTransaction()
    : OutboundTransAction(GetEnergyCoEfficientsCmd, SockStream) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
}

void GetEnergyCoefficientsOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// The request is an empty record; the reply is the data state, the S3 state and, when the data
// state is 1, the coefficient set. A data state other than 0 or 1 changes neither hasData nor
// prepareEnergyData.
void GetEnergyCoefficientsOutboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
    dprintfx(D_FULLDEBUG, "RegMgr: get coefficients from Resource Manager.\n");
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    stream->encode();
    status_ = stream->endofrecord(TRUE);
    if (!status_) dprintfx(D_ALWAYS, "GetEnergyCoefficients: Failed to send endofrecord.\n");
    stream->decode();
    int has = -1;
    int s3 = 0;
    const int has_read = stream->route(has);
    // The second int is read only if the first one arrived, so s3_read being true means that both
    // are valid.
    const int s3_read = has_read && stream->route(s3);
    if (d == nullptr) return;
    // A reply without both ints is not half taken.
    if (!s3_read) {
        dprintfx(D_ALWAYS, "%s: Failed to receive the energy data state and the S3 state.\n", fn);
        stream->skiprecord();
        return;
    }
    // The S3 state is stored whatever the data state says, so it is kept up to date even when the
    // energy function is disabled.
    WRITE_LOCK(d->energy_lock, "energy lock");
    d->s3_enabled = s3;
    RELEASE_LOCK(d->energy_lock, "energy lock");
    dprintfx(D_FULLDEBUG, "%s: resmgr has energy data = %d, s3 state = %d.\n", fn, has, s3);
    if (s3_read && has == 1) {
        // The set is filled before any lock is taken, so startds asking for coefficients do not
        // wait on the network. If decoding fails, the old set and flags stay in use.
        auto* set = new QvCoEfficients;
        Element* e = set;
        // The decoder gets the pointer by reference and may change it, so success also requires
        // that it still points to the object made here.
        if (Element::route_decode(*stream, e) && e == set) {
            WRITE_LOCK(d->energy_lock, "energy lock");
            // Pointer and flags change under one write lock, so a reader never sees hasData at 1
            // beside a deleted set. From here the daemon owns the new set.
            delete d->engCoeff;
            d->engCoeff = set;
            d->hasData = 1;
            d->prepareEnergyData = false;
            RELEASE_LOCK(d->energy_lock, "energy lock");
            dprintfx(D_FULLDEBUG, "%s: The energy function is enabled!\n", fn);
            dprintfx(D_FULLDEBUG, "%s: dump the data received %p!\n", fn, static_cast<void*>(set));
            dprintfx(D_FULLDEBUG, "%s: get the data %p!\n", fn, static_cast<void*>(set));
            set->displayCoEfficients(1);
        } else {
            dprintfx(D_ALWAYS, "ENERGY: Error while receiving node coefficients from %s .\n", nameOf(peerMachine()));
            // If the decoder put another object in place, there are two to discard; the test keeps
            // the same one from being discarded twice.
            if (e != nullptr && e != set) Element::discard(e);
            Element::discard(set);
        }
    } else if (has == 0) {
        // Only the flags change: engCoeff keeps its set, which is not sent while hasData is 0.
        WRITE_LOCK(d->energy_lock, "energy lock");
        d->hasData = 0;
        d->prepareEnergyData = false;
        RELEASE_LOCK(d->energy_lock, "energy lock");
        dprintfx(D_FULLDEBUG, "%s: The energy function is disabled!\n", fn);
    }
    stream->skiprecord();
    dprintfx(D_FULLDEBUG, "Leave %s:\n", fn);
}

// The name is kept in a member, because the inbound command passes a local string that is gone
// before the queue runs this transaction.
SendPowerModeOutboundTransaction::SendPowerModeOutboundTransaction(const string& host)
    : OutboundTransAction(SendPowerModeCmd, SockStream), data(host) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
    dprintfx(D_FULLDEBUG, "SendPowerModeOutboundTransaction: send power state to %s.\n", "resource manager");
}

void SendPowerModeOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "%s: Enter, send powerworking to %s\n", __PRETTY_FUNCTION__, nameOf(peerMachine()));
    stream->encode();
    status_ = stream->route(data);
    if (!status_) {
        dprintfx(D_ALWAYS, "SendPowerModeOutboundTransaction: Failed to send machine's power state to %s.\n",
                 "Resource Manager");
    } else {
        status_ = stream->endofrecord(TRUE);
        if (!status_)
            dprintfx(D_ALWAYS, "SendPowerModeOutboundTransaction: Failed to send endofrecord to %s.\n",
                     "Resource Manager");
    }
    dprintfx(D_FULLDEBUG, "Leave %s:\n", __PRETTY_FUNCTION__);
}

// The old value is tested and then lowered: with _retries at 3, the calls see 3, 2 and 1 and
// return RETRY, and the fourth sees 0 and returns DEQUEUE.
int SendPowerModeOutboundTransaction::reInit(int) { return _retries-- > 0 ? RETRY : DEQUEUE; }

GetPowerStateOutboundTransaction::GetPowerStateOutboundTransaction()
    : OutboundTransAction(GetPowerStateCmd, SockStream) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
}

void GetPowerStateOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Sends the region's name and reads back a count, that many host names and then that many states.
// The two lists are matched by position, and nothing is stored unless both arrive whole.
void GetPowerStateOutboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    // An older resource manager is asked nothing; the record the queue
    // began is ended empty so that the connection is not left waiting.
    if (remoteVersion() < 230) {
        stream->encode();
        status_ = stream->endofrecord(TRUE);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
    string region = RegMgrDaemon::ownRegion();
    stream->encode();
    status_ = stream->route(region);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Failed to send region name %s.\n", fn, region.data());
        return;
    }
    status_ = stream->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord.\n", fn);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Send region name %s to resmgr.\n", fn, region.data());
    stream->decode();
    int n = 0;
    // A negative count is refused like a failed read. Zero is valid: both loops are passed over
    // and no state changes.
    if (!stream->route(n) || n < 0) {
        dprintfx(D_FULLDEBUG, "%s: Failed to receive size of host list.\n", fn);
        return;
    }
    // Each value is read before it is kept: the record bounds the count.
    std::vector<string> hosts;
    for (int i = 0; i < n; ++i) {
        string h;
        if (!stream->route(h)) {
            dprintfx(D_FULLDEBUG, "%s: Failed to receive host list.\n", fn);
            stream->skiprecord();
            return;
        }
        hosts.push_back(h);
    }
    std::vector<int> states;
    for (int i = 0; i < n; ++i) {
        int st = 0;
        if (!stream->route(st)) {
            dprintfx(D_FULLDEBUG, "%s: Failed to receive power state list.\n", fn);
            stream->skiprecord();
            return;
        }
        states.push_back(st);
    }
    stream->skiprecord();
    if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) {
        // Taken only after the last read, so the lock is not held while waiting for the resource
        // manager, and all the states of one reply appear together to readers that take the lock.
        WRITE_LOCK(d->energy_lock, "energy lock");
        for (int i = 0; i < n; ++i) {
            // With hosts a, b and states 1, 0 this stores a=1 and b=0. A host listed twice ends
            // with its later state, and a node not in the reply keeps the one it had.
            d->node_pstate[hosts[static_cast<size_t>(i)].data()] = states[static_cast<size_t>(i)];
            dprintfx(D_FULLDEBUG, "%s: updated from resmgr: node=%s, power state=%d.\n", fn,
                     hosts[static_cast<size_t>(i)].data(), states[static_cast<size_t>(i)]);
        }
        RELEASE_LOCK(d->energy_lock, "energy lock");
    }
    dprintfx(D_FULLDEBUG, "%s: Leave, host list size = %d.\n", fn, n);
}
