// The daemon's side of a step's checkpoint requester.
#include "api/common/CkptUpdateData.h"
#include "api/common/ReturnData.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddCkptParms.h"
#include "schedd/ScheddStep.h"
#include "util/dprintf.h"

void RkDaemon::sendCkptStartError(ScheddStep* ss, const string& text) {
    if (ss == nullptr || ss->step() == nullptr || ss->step()->ckptCmdPort() < 0) return;
    CkptUpdateData* u = new CkptUpdateData();
    u->get_ref("RkDaemon::sendCkptStartError");
    u->stepId = ss->ssid();
    u->event = CkptUpdateData::CKPT_START_FAIL;
    u->ckptErrmsg(text);
    scheddckpt::sendToRequester(*this, ss, u);
    u->rel_ref("RkDaemon::sendCkptStartError");
}

void RkDaemon::sendCkptReturnData(ReturnData* data, CkptUpdateData* u, const string& cluster, const string& schedd) {
    // The return road between clusters is not there yet: the update stops
    // here, said once with where it was going.
    dprintfx(D_ALWAYS,
             "(MUSTER) %s: the %s update of step %s for cluster %s (outbound schedd %s) cannot be returned: no "
             "return road to another cluster.\n",
             "sendCkptReturnData", u->eventName(), u->stepId.c_str(), cluster.c_str(), schedd.c_str());
    (void)data;
}
