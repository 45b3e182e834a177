/*
 * Receives one control command sent to the master, checks that its sender is an administrator, and
 * has the Master object carry it out. do_command drives the transaction: it decodes the
 * parameters, lets checkSender settle the sender's name and uid, sends the acknowledgement, logs
 * the command and passes it to act. The acknowledgement goes out before the action, so it reports
 * acceptance and not the outcome.
 */
#include "master/ControlCommand.h"

#include "api/common/CmdAuthentication.h"
#include "api/common/CtlParms.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "fwork/Machine.h"
#include "fwork/StreamSecurity.h"
#include "master/Master.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

ControlCommand::ControlCommand(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}

ControlCommand::~ControlCommand() = default;

// A null result makes do_command log the command as unknown; act then ignores it, although it was
// acknowledged as accepted. A new command type needs a case both here and in act.
const char* ControlCommand::operationName(int type) {
    switch (type) {
    case SHUTDOWN: return "SHUTDOWN";
    case RECYCLE: return "RECYCLE";
    case REREAD_CONFIG: return "RECONFIG";
    case DRAIN: return "DRAIN";
    case DRAINSTARTD: return "DRAINSTARTD";
    case DRAINSCHEDD: return "DRAINSCHEDD";
    case DRAINCLASS: return "DRAINCLASS";
    case FLUSH: return "FLUSH";
    case SUSPEND: return "SUSPEND";
    case RESUME: return "RESUME";
    case RESUMESTARTD: return "RESUMESTARTD";
    case RESUMESCHEDD: return "RESUMESCHEDD";
    case RESUMECLASS: return "RESUMECLASS";
    case CAPTURE: return "CAPTURE";
    case DUMPLOGS: return "DUMPLOGS";
    case DUMPLOCKS: return "DUMPLOCKS";
    default: return nullptr;
    }
}

// Returns 0 for an administrator and -1 otherwise. name and uid are filled in once the parameters
// and the peer identity have been accepted, so they can be set even on a refusal.
int ControlCommand::checkSender(CtlParms* parms, string& name, int& uid) {
    if (checkCmdParms(*stream, parms) != 0) return -1;
    // A user is the one the connection proved; a daemon speaks for the user
    // its seal names.
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    if (who == nullptr) return -1;
    if (who->isUser()) {
        name = string(who->userName.c_str());
        uid = static_cast<int>(who->uid);
    } else {
        name = parms->getName();
        uid = static_cast<int>(parms->getUid());
    }
    // Only the name decides, by exact match; uid serves the log message. An empty list refuses
    // everyone.
    for (const string& admin : QvConfigReader::getList("QUARV_ADMIN"))
        if (admin == name) return 0;
    return -1;
}

void ControlCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ Control\n");
    stream->decode();
    Element* e = nullptr;
    int ok = Element::route_decode(*stream, e);
    // A failed decode and an element of another type both end up as null here. The element may
    // exist all the same, so it is discarded before returning, and no acknowledgement is sent on
    // that path.
    CtlParms* parms = ok ? dynamic_cast<CtlParms*>(e) : nullptr;
    if (parms == nullptr) {
        if (e) Element::discard(e);
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        status_ = 0;
        return;
    }
    // This reference keeps the parameters alive through the check and the action; both exits below
    // must release it.
    parms->get_ref(__PRETTY_FUNCTION__);
    stream->skiprecord();
    dprintfx(D_FULLDEBUG, "Received Control command \n");

    string name;
    int uid = -1;
    const bool accepted = checkSender(parms, name, uid) == 0;
    if (!accepted)
        dprintfx(D_ALWAYS, "Only the Quarvel administrator is permitted to issue control commands.\n");
    status_ = send_ack(accepted ? 0 : -1);
    if (!accepted) {
        parms->rel_ref(__PRETTY_FUNCTION__);
        return;
    }

    // The transaction may have no machine, in which case the log shows an empty name.
    const char* from = machine != nullptr ? machine->name().data() : "";
    const int type = parms->type;
    if (const char* op = operationName(type))
        dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", op, name.data(), uid, from);
    else
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n", name.data(), uid,
                 from);
    act(type, parms);
    parms->rel_ref(__PRETTY_FUNCTION__);
}

void ControlCommand::act(int type, CtlParms* parms) {
    Master* m = Master::theMaster;
    if (m == nullptr) return;
    switch (type) {
    case SHUTDOWN: m->shutdownCmd(); break;
    case RECYCLE: m->restart_master(); break;
    case REREAD_CONFIG:
        // As SIGHUP's: the reading takes the lock for writing itself.
        CONFIG_READ_LOCK(QvConfigReadLock::processLock());
        // The read lock must be given up before reconfigCmd, whose write request would otherwise
        // wait on this thread's own hold.
        CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
        m->reconfigCmd();
        break;
    // The argument picks the daemons: 1 for the schedd, 2 for the startd, and 3, their sum, for
    // both. The resume commands below use the same values.
    case DRAIN: m->sendDrainCommand(3); break;
    case DRAINSTARTD: m->sendDrainCommand(2); break;
    case DRAINSCHEDD: m->sendDrainCommand(1); break;
    case DRAINCLASS: m->sendDrainClassCommand(2, parms); break;
    case FLUSH: m->sendFlushCommand(); break;
    case SUSPEND: m->sendSuspendCommand(); break;
    case RESUME: m->sendResumeCommand(3); break;
    case RESUMESTARTD: m->sendResumeCommand(2); break;
    case RESUMESCHEDD: m->sendResumeCommand(1); break;
    case RESUMECLASS: m->sendResumeClassCommand(2, parms); break;
    case CAPTURE: m->sendAcctEventCommand(parms); break;
    case DUMPLOGS: m->sendDumplogsCommand(); break;
    case DUMPLOCKS: m->sendDumplocksCommand(); break;
    default: break;
    }
}

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown();
}
