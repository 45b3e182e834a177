/*
 * Builds a snapshot of the machine groups in a private memory buffer and then sends that buffer to
 * the central manager as one datum. While the groups are encoded, noteRouted collects each machine
 * written and its change bits; do_command clears those bits only after the end of the record has
 * gone out. A failed attempt goes through reInit, which has the machines marked again before the
 * next buffer is built. Building first means that the group table lock is released before any
 * network write.
 */
#include "resmgr/SendStartdInfoOutboundTransaction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/QvConfigReader.h"
#include "config/QvMachineGroup.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"


namespace {
constexpr const char* kGroupSync = "QvMachineGroupSync";
}  // namespace

SendStartdInfoOutboundTransaction::SendStartdInfoOutboundTransaction()
    : WaitCountedOutboundTransAction(Command, SockStream), buf_stream(&data, XDR_ENCODE) {
    origin(QV_XactResd);
    destination(QV_XactCM);
}

SendStartdInfoOutboundTransaction::~SendStartdInfoOutboundTransaction() {
    std::free(data.dptr);
    data = datum{};
}

void SendStartdInfoOutboundTransaction::set_thread_control() { Thread::loseControl(); }

Semaphore& SendStartdInfoOutboundTransaction::machineGroupSync() {
    // Created on the first call and shared by all callers, so everyone who locks through this
    // method uses the same semaphore.
    static Semaphore sync{1, 0, Semaphore::SEM_DEFAULT};
    return sync;
}

std::vector<QvMachineGroup*> SendStartdInfoOutboundTransaction::machineGroupsInNameOrder() {
    std::vector<string> names = QvConfigReader::stanzaNames(STANZA_MACHINE_GROUP);
    // The order is by byte value, so a group "B" comes before a group "a".
    std::sort(names.begin(), names.end(),
              [](const string& a, const string& b) { return std::strcmp(a.data(), b.data()) < 0; });
    std::vector<QvMachineGroup*> groups;
    groups.reserve(names.size());
    for (const string& n : names) {
        // The names were collected beforehand, so a lookup may come back null; such a name is left
        // out. A stanza of another type is left out too, and its reference is returned at once
        // because the caller gets only the groups.
        QvConfig* c = QvConfigReader::find_stanza(STANZA_MACHINE_GROUP, n.data());
        if (auto* g = dynamic_cast<QvMachineGroup*>(c)) groups.push_back(g);
        else if (c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
    }
    return groups;
}

void SendStartdInfoOutboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    // The queue made the central manager this thread's peer for the run.
    Machine* cm = peerMachine();
    if (cm == nullptr) return;
    if (cm->getLastKnownVersion() < MinimumVersion) {
        // Failed, so that the connection goes without the record it began.
        gated_ = true;
        status_ = 0;
        return;
    }
    dprintfx(D_ALWAYS, "Forwarding startd info to CM\n");

    // Each attempt starts with an empty datum. The member is reset in place because buf_stream was
    // constructed with its address.
    std::free(data.dptr);
    data = datum{};
    origin(QV_XactResd);
    destination(QV_XactCM);
    // The inner stream gets this transaction's route flag, since the groups are encoded through it
    // and not through the connection's stream.
    buf_stream.routeFlag(routeFlag());
    buf_stream.encode();
    // Entries of an earlier attempt must go, or their old snapshots would be used to clear bits
    // after this one.
    routed_.clear();

    // Machines decide through ResMgrMachine::enableRoute, which reads this
    // thread's transaction: only changed, active and reported ones go.
    Semaphore& sync = machineGroupSync();
    // Held from the listing of the groups until their references are returned, as
    // machineGroupsInNameOrder asks of its caller.
    READ_LOCK(sync, kGroupSync);
    std::vector<QvMachineGroup*> groups = machineGroupsInNameOrder();
    bool ok = true;
    for (QvMachineGroup* g : groups) {
        if (!ok) break;
        string name = g->name();
        if (!buf_stream.route(name)) {
            dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer machine group name.\n");
            ok = false;
            break;
        }
        dprintfx(D_FULLDEBUG, "FORWARD_STARTD_INFO: Buffer machine group name %s success.\n", name.data());
        dprintfx(D_MACHINE, "%s: Routing machine group %s into buffer.\n", fn, name.data());
        // The group's encoding holds the group's read lock while it lists
        // the members.
        Element* e = g;
        if (!buf_stream.route(e)) {
            dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer QvMachineGroup.\n");
            ok = false;
        }
    }
    // Runs after a failure as well: the loop above may stop early, but every group in the vector
    // still carries a reference.
    for (QvMachineGroup* g : groups) g->rel_ref(fn);
    RELEASE_LOCK(sync, kGroupSync);
    if (!ok) return;

    // The receiver gets no count of groups; this word stands where the next group name would be
    // and closes the list.
    string end = "END";
    if (!buf_stream.route(end)) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer END.\n");
        return;
    }
    // Flushed before the send, so that the datum describes all the bytes encoded so far.
    buf_stream.xdrbuf_flush();
    buf_stream.routeFlag(0);

    stream->encode();
    status_ = stream->route(&data);
    if (!status_) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
        return;
    }
    status_ = stream->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
        return;
    }
    // Delivered: what was sent is no longer news. A failed attempt keeps
    // the bits, and its retry marks everything anyway.
    for (auto& [m, sent] : routed_) m->changeBits().clearBits(sent);
    routed_.clear();
}

// Called while a machine is being encoded. The snapshot limits the later clearing to what was
// sent: if bits 2 and 5 were set here and bit 7 is set during the send, 2 and 5 are cleared and 7
// waits for the next record.
void SendStartdInfoOutboundTransaction::noteRouted(ResMgrMachine* m) {
    routed_.emplace_back(m, m->changeBits().snapshot());
}

int SendStartdInfoOutboundTransaction::reInit(int /*attempt*/) {
    // A version refusal is final for this object: gated_ is not reset, and a retry would meet the
    // same check.
    if (gated_) return DEQUEUE;
    dprintfx(D_FILTER, "%s: Re-try transaction.\n", __PRETTY_FUNCTION__);
    // The next attempt carries complete records of every machine.
    if (ResMgrDaemon::theResMgr != nullptr) ResMgrDaemon::theResMgr->refreshStartdInfo();
    return RETRY;
}

