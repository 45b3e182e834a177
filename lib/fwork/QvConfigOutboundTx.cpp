/*
 * Asks the configuration servers, one after another, for raw configuration buffers or to
 * deregister a host. sendToConfigServer picks the first usable server and queues the transaction;
 * do_command runs one attempt and reports through the status; after a failure reInit moves on to
 * the next server until the attempt limit is reached. The transaction is reference counted, and
 * callers keep their own reference to read its outcome after queueing.
 */
#include "fwork/QvConfigOutboundTx.h"

#include <cstdlib>

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

const char* const kSend = "static int QvConfigOutboundTx::sendToConfigServer(QvConfigOutboundTx*, int, bool)";
const char* const kRawDo = "virtual void RawConfigOutboundTx::do_command()";
const char* const kDeregDo = "virtual void DeregisterHostTx::do_command()";

// The bytes are released with std::free, so they must come from malloc. Nulling the pointer makes
// a second pass harmless.
void freeDatums(SimpleVector<datum>& list) {
    for (int i = 0; i < list.size(); ++i) {
        std::free(list[i].dptr);
        list[i].dptr = nullptr;
        list[i].dsize = 0;
    }
}

}  // namespace

void clearDatumList(SimpleVector<datum>& list) {
    freeDatums(list);
    list.clear();
}

QvConfigOutboundTx::QvConfigOutboundTx(int command, const std::vector<string>& servers)
    : OutboundTransAction(command, SockStream), servers_(servers) {
    origin(QV_XactConfigurator);
    destination(QV_XactMaster);
    // One attempt per listed server by default, and at least one for an empty list.
    limit_ = servers_.empty() ? 1 : static_cast<int>(servers_.size());
}

QvConfigOutboundTx::~QvConfigOutboundTx() = default;

Machine* QvConfigOutboundTx::firstServer() {
    current_ = 0;
    if (servers_.empty() || servers_[0].length() == 0) return nullptr;
    return Machine::get_machine(servers_[0].data());
}

// Searches from the entry after current_, wrapping round and skipping empty names. With three
// servers and current_ at 2 it looks at 0, 1, then 2 itself, so a lone server can be picked again.
// An empty list never enters the loop, which keeps the modulo from dividing by zero.
Machine* QvConfigOutboundTx::nextServer() {
    const size_t n = servers_.size();
    for (size_t step = 1; step <= n; ++step) {
        size_t i = (current_ + step) % n;
        if (servers_[i].length() == 0) continue;
        current_ = i;
        return Machine::get_machine(servers_[i].data());
    }
    return nullptr;
}

const char* QvConfigOutboundTx::currentHost() const {
    Machine* m = peerMachine();
    return m ? m->name().data() : "";
}

// Counts in attempts_ and ignores the queue's own count. With a limit of 3, the failures that
// bring attempts_ to 1 and 2 lead to another server, and the one that brings it to 3 gives up.
int QvConfigOutboundTx::reInit(int) {
    Machine* m = ++attempts_ < limit_ ? nextServer() : nullptr;
    if (m == nullptr) {
        gave_up_ = true;
        return DEQUEUE;
    }
    setMachine(m);
    return RETRY;
}

int QvConfigOutboundTx::sendToConfigServer(QvConfigOutboundTx* t, int port, bool register_host) {
    dprintfx(D_MACHINE, "There are %d machine(s).\n", static_cast<int>(t->servers().size()));
    // Registration has its own limit, and since nextServer wraps round, servers may be asked more
    // than once.
    if (register_host) t->attemptLimit(RegisterAttemptLimit);
    Machine* m = t->firstServer();
    if (m == nullptr) m = t->nextServer();
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n", kSend);
        return -1;
    }
    if (port < 0) port = DefaultServicePort;
    // Keeps t alive past queueTransaction, as exhausted() and display_ref() are still read from
    // it. The early return above takes and releases nothing, so the caller needs a reference of
    // its own.
    t->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kSend, static_cast<void*>(t),
             t->display_ref());
    m->queueTransaction(t, ServiceName, port, SockStream);
    const bool failed = t->exhausted();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", kSend, static_cast<void*>(t),
             t->display_ref() - 1);
    t->rel_ref(nullptr);
    if (failed) {
        dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n", kSend);
        return -1;
    }
    return 0;
}

RawConfigOutboundTx::RawConfigOutboundTx(const std::vector<string>& servers, SimpleVector<datum>& buffers)
    : QvConfigOutboundTx(RawCfgCmd, servers), buffers_(buffers) {}

RawConfigOutboundTx::~RawConfigOutboundTx() = default;

// The request has no body, only an end of record. The answer is an acknowledgement and, when that
// is 0, a count and the buffers. Status 0 marks a failed attempt; received_ is set only once the
// caller's list has been replaced.
void RawConfigOutboundTx::do_command() {
    QvStream* s = stream;
    const char* host = currentHost();
    if (!s->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", kRawDo, host);
        setStatus(0);
        return;
    }
    dprintfx(D_MACHINE, "%s: ConfigStats transaction sent.\n", kRawDo);
    s->decode();
    int ack = 0;
    if (!xdr_int(s->xdrs(), &ack)) {
        dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", kRawDo, host);
        setStatus(0);
        return;
    }
    ack_ = ack;
    if (ack != 0) {
        int rc = s->skiprecord();
        // For -1 the status is the result of skiprecord, so a cleanly read refusal ends the
        // request without buffers. For -2 it is forced to 0, so that another server gets its turn.
        if (ack == -1) {
            dprintfx(D_ALWAYS, "%s Quarvel on %s is not configured to use a database.\n", kRawDo, host);
        } else if (ack == -2) {
            dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n",
                     kRawDo, host);
            rc = 0;
        }
        setStatus(rc);
        return;
    }
    int count = 0;
    if (!xdr_int(s->xdrs(), &count)) {
        dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", kRawDo, host);
        setStatus(0);
        return;
    }
    if (count != BufferCount) {
        dprintfx(D_ALWAYS, "%s: %s sent %d raw configuration buffers, %d were expected.\n", kRawDo, host, count,
                 BufferCount);
        setStatus(s->skiprecord());
        return;
    }
    // Read aside: a short or oversized answer must not touch the caller's list.
    SimpleVector<datum> got(BufferCount, 5);
    for (int i = 0; i < BufferCount; ++i) {
        datum d;
        int ok = s->route(&d);
        // Stored before the check, so that whatever a failed route left in d is freed along with
        // the earlier buffers.
        got[i] = d;
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", kRawDo, host);
            clearDatumList(got);
            setStatus(0);
            return;
        }
        dprintfx(D_MACHINE, "%s: Received raw buffer from %s.\n", kRawDo, host);
    }
    int rc = s->skiprecord();
    const int before = buffers_.size();
    // A list that cannot hold eight is left alone.
    if (!rc || (before < BufferCount && buffers_.resize(BufferCount) < 0)) {
        clearDatumList(got);
        setStatus(0);
        return;
    }
    // Only the entries the caller had are freed. From 3, the list has grown to 8 and entries 0 to
    // 2 are released; from 10, all ten are released before the cut to 8, so the last two do not
    // leak.
    for (int i = 0; i < before; ++i) {
        std::free(buffers_[i].dptr);
        buffers_[i] = datum();
    }
    buffers_.resize(BufferCount);
    for (int i = 0; i < BufferCount; ++i) buffers_[i] = got[i];
    got.clear();  // the bytes now belong to the caller's list
    received_ = true;
    setStatus(rc);
}

// Returns 0 when out was replaced, -1 when no server could be used, and 1 when the request was not
// given up but brought no buffers, as after an acknowledgement of -1. In the last two cases out
// keeps its old contents.
int RawConfigOutboundTx::fetch(const std::vector<string>& servers, int port, bool register_host,
                               SimpleVector<datum>& out) {
    auto* t = new RawConfigOutboundTx(servers, out);
    // This reference keeps t readable for received() and, when nothing was queued, is the one
    // whose release frees it.
    t->get_ref(nullptr);
    int rc = sendToConfigServer(t, port, register_host);
    const bool got = t->received();
    t->rel_ref(nullptr);
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "%s: No Quarvel daemon is available on the configuration hosts to provide configuration data for "
                 "this node.\n",
                 dprintf_command());
        return -1;
    }
    return got ? 0 : 1;
}

DeregisterHostTx::DeregisterHostTx(const std::vector<string>& servers)
    : QvConfigOutboundTx(DeregisterHostCmd, servers) {}

DeregisterHostTx::~DeregisterHostTx() = default;

// No answer is read, so status 1 means that the request was sent, not that the server acted on it.
void DeregisterHostTx::do_command() {
    const char* host = currentHost();
    if (stream->endofrecord(TRUE)) {
        dprintfx(D_MACHINE, "%s: DeregisterHostTx transaction sent to %s.\n", kDeregDo, host);
        setStatus(1);
    } else {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", kDeregDo, host);
        setStatus(0);
    }
}
