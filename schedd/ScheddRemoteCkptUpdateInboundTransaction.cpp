/*
 * Takes a checkpoint update from a daemon of this cluster and passes it back towards the command
 * that waits for it in another cluster. do_command reads the update, acknowledges it and only then
 * checks the sender and the routing data. If both hold, sendCkptUpdateData wraps the update in
 * return data and gives it to the daemon for sending. An update that is refused or dropped has
 * therefore still been acknowledged.
 */
#include "schedd/ScheddRemoteCkptUpdateInboundTransaction.h"

#include <cerrno>

#include "api/common/CkptUpdateData.h"
#include "api/common/RemoteCmdParms.h"
#include "api/common/ReturnData.h"
#include "fwork/AllCommands.h"
#include "fwork/StreamSecurity.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddCkptUpdateData.h"
#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr const char* Label = "ScheddRemoteCkptUpdate";
}

ScheddRemoteCkptUpdateInboundTransaction::~ScheddRemoteCkptUpdateInboundTransaction() = default;

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
    RkDaemon* d = RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                                   : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    ScheddCkptUpdateData* u = new ScheddCkptUpdateData(d);
    u->get_ref(Label);
    dprintfx(D_MULTICLUSTER, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
    stream->decode();
    // The decoder is given the existing object, and the code below reads the result through u.
    Element* e = u;
    if (!Element::route_decode(*stream, e)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, "
                 "errno=%d.\n",
                 errno);
        // An update that cannot be read gets no acknowledgement; the transaction is just marked as
        // failed.
        status_ = 0;
        u->rel_ref(Label);
        return;
    }
    dprintfx(D_MULTICLUSTER, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
             u->stepId.c_str(), u->eventName());
    dprintfx(D_MULTICLUSTER, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Call skiprecord.\n");
    // The rest of the record is skipped before the stream is turned round to send.
    stream->skiprecord();
    stream->encode();
    int ack = 1;
    if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving checkpoint "
                 "update data, errno=%d.\n",
                 errno);
        // When the acknowledgement cannot be sent, the update is not forwarded either.
        u->rel_ref(Label);
        return;
    }
    // The update is the job's schedd's, a daemon of this cluster: what it
    // carries decides where the return data goes.
    const PeerIdentity* who = StreamSecurity::peerOf(*stream);
    const RemoteCmdParms* r = u->remoteParms();
    const char* from = machine != nullptr ? machine->name().c_str() : "";
    // The cluster names are compared only when the update has remote parameters and the peer has a
    // cluster name. A peer of cluster east with an update naming west as the remote cluster is
    // refused.
    if (who == nullptr || !who->isDaemon() ||
        (r != nullptr && !who->cluster.empty() && who->cluster != r->getRemoteClusterName().c_str())) {
        dprintfx(D_ALWAYS, "Remote checkpoint update (%s) for step %s from %s refused: the sender is not a daemon of "
                           "this cluster.\n",
                 u->eventName(), u->stepId.c_str(), from);
    } else if (r == nullptr || r->getOrigClusterName().length() == 0 || r->getLocalOutboundSchedd().length() == 0) {
        dprintfx(D_ALWAYS,
                 "Remote checkpoint update (%s) for step %s from %s dropped: it names no requesting cluster and "
                 "outbound schedd.\n",
                 u->eventName(), u->stepId.c_str(), from);
    } else if (d != nullptr) {
        sendCkptUpdateData(*d, u);
    }
    u->rel_ref(Label);
}

void ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(RkDaemon& d, CkptUpdateData* u) {
    // The caller must have made sure that the update has remote parameters.
    const RemoteCmdParms* r = u->remoteParms();
    dprintfx(D_MULTICLUSTER,
             "(MUSTER) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to waiting "
             "command.\n");
    ReturnData* data = new ReturnData(CMD_FROM_REMOTE_SCHEDD);
    data->get_ref(Label);
    data->setFlags(FINAL_DATA);
    data->setReturnCode(0);
    // Host and port are those of the waiting command, the final destination. The next hop, the
    // outbound schedd of the requesting cluster, is passed separately to sendCkptReturnData.
    data->setDestHostName(r->getOrigHostName());
    data->setSocketPort(r->getSocketPort());
    data->setCmd(RemoteCkptUpdateCmd);
    dprintfx(D_MULTICLUSTER,
             "(MUSTER) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Call sendReturnData to send "
             "return data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
             r->getOrigClusterName().c_str(), r->getLocalOutboundSchedd().c_str());
    string text;
    dprintfToBuf(text, 0x82, 56, 12, "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n",
                 r->getLocalOutboundSchedd().c_str());
    data->messages(text);
    d.sendCkptReturnData(data, u, r->getOrigClusterName(), r->getLocalOutboundSchedd());
    // Gives back only the reference taken above, once the daemon has been handed the data.
    data->rel_ref(Label);
}
