#include "schedd/ControlInboundTransaction.h"

#include <pwd.h>

#include "api/common/CmdAuthentication.h"
#include "api/common/CtlParms.h"
#include "config/QvConfigReader.h"
#include "schedd/RkDaemon.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

ControlInboundTransaction::~ControlInboundTransaction() {
    if (ctl_parms) ctl_parms->rel_ref(__PRETTY_FUNCTION__);
}

int ControlInboundTransaction::checkSender() {
    // The parameters must name the user who sent them (or carry a daemon's
    // seal): the claimed user id alone proves nothing.
    if (checkCmdParms(*stream, ctl_parms) != 0) return -1;
    const uid_t uid = ctl_parms->getUid();
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        dprintfx(D_ALWAYS, "PURGE: Invalid userid %d specified by qvrctl.\n", static_cast<int>(uid));
        return -1;
    }
    if (ctl_parms->getName() != string(found->pw_name)) {
        dprintfx(D_ALWAYS, "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
                 ctl_parms->getName().data(), found->pw_name, static_cast<int>(uid));
        return -1;
    }
    for (const string& admin : QvConfigReader::getList("QUARV_ADMIN"))
        if (admin == ctl_parms->getName()) return 0;
    dprintfx(D_ALWAYS, "PURGE: Only QV admin is permitted to issue control commands.\n");
    return -1;
}

void ControlInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ Purge\n");
    stream->decode();
    Element* e = nullptr;
    status_ = Element::route_decode(*stream, e);
    CtlParms* parms = status_ ? dynamic_cast<CtlParms*>(e) : nullptr;
    if (parms == nullptr) {
        if (e) Element::discard(e);
        dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from qvrctl.\n");
        status_ = 0;
        return;
    }
    ctl_parms = parms;
    ctl_parms->get_ref(__PRETTY_FUNCTION__);
    stream->skiprecord();
    if (checkSender() != 0) {
        status_ = send_ack(0);
        return;
    }
    if (ctl_parms->arguments.size() == 0) {
        dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
    } else if (RkDaemon* d = RkDaemon::theRkDaemon) {
        for (int i = 0; i < ctl_parms->arguments.size(); ++i) {
            dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", ctl_parms->arguments[i].data());
            d->purgeCommand(ctl_parms->arguments[i].data());
        }
    }
    status_ = send_ack(1);
}
