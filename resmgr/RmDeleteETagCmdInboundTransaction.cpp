/*
 * Serves a request to delete energy tags: it reads four fields, settles from the sender's identity
 * whose tags may go, and sends back the result of the daemon's removal. do_command drives the
 * sequence and leaves the decision to removalUser, which uses neither the stream nor the daemon.
 * The whole request is read before the stream turns to encoding for the ack.
 */
#include "resmgr/RmDeleteETagCmdInboundTransaction.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fwork/StreamSecurity.h"
#include "fwork/UserCommand.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

bool isAdministrator(const std::string& user) {
    if (UserCommand::administratorsSource == nullptr) return false;
    const std::vector<string> admins = UserCommand::administratorsSource();
    return std::find(admins.begin(), admins.end(), string(user.c_str())) != admins.end();
}

}  // namespace

// An ordinary user gets its own name whether it asked for it or left the name empty: "ann" asking
// for "" or "ann" runs as "ann", while asking for "bob" returns false and leaves `user` unchanged.
bool RmDeleteETagCmdInboundTransaction::removalUser(const PeerIdentity* who, const string& asked, string& user) {
    if (who == nullptr) return false;
    if (who->isDaemon() || (who->isUser() && (who->userName == "root" || isAdministrator(who->userName)))) {
        user = asked;
        return true;
    }
    if (!who->isUser() || who->userName.empty()) return false;
    const string own(who->userName.c_str());
    if (!asked.empty() && asked != own) return false;
    user = own;
    return true;
}

void RmDeleteETagCmdInboundTransaction::set_thread_control() { Thread::loseControl(); }

void RmDeleteETagCmdInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "DeleteEnergyTagCmd: begin.\n");
    if (StubRequests::peerVersion(machine) < 230) {
        dprintfx(D_FULLDEBUG, "DeleteEnergyTagCmd: end.\n");
        return;
    }
    string user, id, tag;
    int64_t deadline = 0;
    const char* failed = nullptr;
    if (!stream->route(user)) failed = "%s: Error receiving user_name. \n";
    else if (!stream->route(id)) failed = "%s: Error receiving job_id. \n";
    else if (!stream->route(tag)) failed = "%s: Error receiving etag_name. \n";
    else if (!stream->route(deadline)) failed = "%s: Error receiving deadline. \n";
    // The chain stops at the first field that fails. No ack follows; status_ only tells whether
    // the rest of the record could be skipped.
    if (failed != nullptr) {
        dprintfx(D_ALWAYS, failed, fn);
        status_ = stream->skiprecord() ? 1 : 0;
        return;
    }
    stream->skiprecord();
    string as;
    // This value goes to the sender when the request is refused or there is no daemon object.
    int result = -1;
    if (!removalUser(StreamSecurity::peerOf(*stream), user, as))
        dprintfx(D_ALWAYS, "%s: refused: a user may remove only its own energy tags.\n", fn);
    else if (ResMgrDaemon::theResMgr != nullptr)
        result = ResMgrDaemon::theResMgr->removeETagsFromDB(as, tag, id, deadline);
    stream->encode();
    status_ = send_ack(result);
    dprintfx(D_FULLDEBUG, "DeleteEnergyTagCmd: end.\n");
}
