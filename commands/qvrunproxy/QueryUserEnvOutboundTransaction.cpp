/*
 * Fetches a step's user and environment from its starter into the two pointers given at
 * construction. do_command makes one attempt: it checks the peer, ends the request, turns the
 * stream to decoding and reads the reply. status_ becomes 1 only after the whole reply is stored;
 * every earlier return leaves 0. reInit then counts a failed attempt and decides on another.
 */
#include "commands/qvrunproxy/QueryUserEnvOutboundTransaction.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

QueryUserEnvOutboundTransaction::QueryUserEnvOutboundTransaction(char*** envp_, string* uname_, int retry_max)
    : OutboundTransAction(QueryUserEnvCmd, SockStream), retryMax(retry_max), envp(envp_), uname(uname_) {
    origin(QV_XactCommand);
    destination(QV_XactStarter);
}

void QueryUserEnvOutboundTransaction::do_command() {
    status_ = 0;
    if (stream == nullptr) return;
    // Only a starter running as root answers for a step.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(stream->get_fd(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) return;
    stream->encode();
    if (!stream->endofrecord(TRUE)) return;
    stream->decode();
    string user;
    if (!stream->route(user)) return;
    int count = 0;
    if (!stream->route(count) || count < 0 || count > static_cast<int>(Element::MaxDecodeCount)) return;
    // Collected here first, so that a reply breaking off midway frees its copies and leaves *envp
    // as it was.
    std::vector<char*> entries;
    for (int i = 0; i < count; ++i) {
        string e;
        if (!stream->route(e)) {
            for (char* p : entries) std::free(p);
            return;
        }
        entries.push_back(::strdup(e.data()));
    }
    stream->skiprecord();
    // The extra zeroed slot ends the array. A count of 0 still yields an array, holding just that
    // null, which callers can tell from a failed fetch.
    auto** array = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
    for (int i = 0; i < count; ++i) {
        array[i] = entries[static_cast<size_t>(i)];
        dprintfx(D_FULLDEBUG, "%s: %s.\n", __PRETTY_FUNCTION__, array[i]);
    }
    *envp = array;
    *uname = user;
    status_ = 1;
}

int QueryUserEnvOutboundTransaction::reInit(int) {
    ++retryCount;
    // With retryMax 3, failures 1 to 3 give RETRY and the fourth gives DEQUEUE.
    const bool again = retryCount <= retryMax;
    dprintfx(D_ALWAYS, "%s: Tranaction failed %d times. ", __PRETTY_FUNCTION__, retryCount);
    dprintfx(D_ALWAYS, again ? "%s Retrying.\n" : "%s Giving up.\n", __PRETTY_FUNCTION__);
    return again ? RETRY : DEQUEUE;
}
