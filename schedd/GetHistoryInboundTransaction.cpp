/*
 * Sends the history file to an authorized requester and lets the file be emptied only after the
 * requester has confirmed it. do_command checks the peer, reads the request, opens the file
 * through init, and answers with a number: 1 means the file follows, a negative one says why it
 * does not. The requester's reply then becomes the trunc argument of the file's complete call.
 */
#include "schedd/GetHistoryInboundTransaction.h"

#include <algorithm>
#include <string>

#include "fwork/NetFile.h"
#include "fwork/StreamSecurity.h"
#include "security/PeerIdentity.h"
#include "schedd/HistoryFile.h"
#include "schedd/JobHistoryFile.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "sdo/stream/FileDesc.h"
#include "util/dprintf.h"

namespace {
constexpr int FlagFirstVersion = 90;
}

GetHistoryInboundTransaction::~GetHistoryInboundTransaction() = default;

// Answers -2, the same number as for a missing history file, and returns whether it could be sent.
int GetHistoryInboundTransaction::validateFailure() {
    dprintfx(D_FULLDEBUG, "GET_HISTORY: Validation check failed, returning %d size.\n", -2);
    status_ = send_ack(-2);
    if (!status_) dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
    return status_;
}

void GetHistoryInboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d == nullptr) return;
    dprintfx(D_COMMAND, "@@@ GET_HISTORY\n");
    // The file holds every user's accounting and the answer empties it:
    // only a daemon or an administrator of the cluster may have it.
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    const auto& admins = d->administrators();
    // A stream without a peer identity is refused. A daemon passes without a look at the list; a
    // user must be named in it.
    const bool allowed = who != nullptr && (who->isDaemon() || (who->isUser() && std::find(admins.begin(), admins.end(),
                                                                                           who->userName) != admins.end()));
    int result = 0;
    if (!allowed) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
        result = -3;
    }
    int reservations = 0;
    stream->decode();
    // The flag is in the request from version 90 on. For an older peer reservations stays 0, which
    // selects the job history.
    if (stream->getCommonVersion() >= FlagFirstVersion) stream->route(reservations);
    HistoryFile* file = nullptr;
    if (allowed) {
        if (reservations) {
            dprintfx(D_DAEMON | D_RESERVATION, "GET_HISTORY(RES): get reservation history file.\n");
        } else {
            dprintfx(D_DAEMON, "GET_HISTORY: get job history file.\n");
            file = d->jobHistoryFile();
        }
        result = file ? file->init() : -2;
    }
    int trunc = 0, ack = 0;
    // Only 1 from init lets the transfer start; other results are sent alone as a complete record.
    if (result != 1) {
        stream->encode();
        status_ = stream->route(result) && stream->endofrecord(1);
        if (result == -3) dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
        if (result == -2) dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
        if (result == -1) dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
    } else {
        // Drops what is left of the request before the stream turns to writing.
        stream->skiprecord();
        stream->encode();
        int one = 1;
        NetFile f(file->path());
        // Stays -1 if the leading 1 cannot be routed, so the one test below covers that failure
        // and a failed transfer.
        int64_t sent = -1;
        if (stream->route(one)) sent = f.sendFile(*stream, file->descriptor()->fd());
        if (sent < 0) {
            dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
        } else {
            dprintfx(D_DAEMON, "GET_HISTORY: Sent %s bytes.\n", std::to_string(sent).c_str());
            stream->decode();
            stream->skiprecord();
            // Emptying needs a nonzero reply that was really read. A reply of 0, or a connection
            // lost after the transfer, leaves trunc at 0 and the records in place.
            if (stream->route(ack) && ack != 0) trunc = 1;
        }
    }
    dprintfx(D_DAEMON, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", trunc, ack, -1);
    // Runs after a refused init and a failed transfer too, so a file that was looked up is always
    // closed off by complete.
    if (file) file->complete(trunc);
}
