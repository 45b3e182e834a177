// The daemon's side of a step's checkpoint requester.
#include "api/common/CkptUpdateData.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddCkptParms.h"
#include "schedd/ScheddStep.h"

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
