/*
 * Answers a query for a step's WlmStat data: decodes the parameters, picks a code, sends it, and
 * for code 0 sends the object after it. Code 1 means the flag lacks QUERY_STEPID, 2 that there is
 * no data, and 3 that resources are not enforced or no startd object exists.
 */
#include "startd/WlmStatCommand.h"

#include "api/common/QueryParms.h"
#include "job/WlmStat.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

WlmStatCommand::~WlmStatCommand() = default;

void WlmStatCommand::do_command() {
    auto* parms = new QueryParms;
    // Balanced by one rel_ref on each way out, the decode failure included.
    parms->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_FULLDEBUG, "WLM(WlmStatCommand): Processing WlmStatCommand.\n");
    dprintfx(D_COMMAND, "@@@ QueryWlmStatCmd\n");
    stream->decode();
    Element* e = parms;
    // The decode has to fill the object passed in. If e comes back pointing to another element,
    // parms does not hold the query, so that element is discarded and the request fails.
    if (!Element::route_decode(*stream, e) || e != parms) {
        if (e != nullptr && e != parms) Element::discard(e);
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Failure routing QueryParms.\n");
        parms->rel_ref(__PRETTY_FUNCTION__);
        status_ = 0;
        return;
    }
    int code;
    WlmStat* stat = nullptr;
    if (parms->getFlag() & QUERY_STEPID) {
        if (Startd::resourcesEnforced() && Startd::theStartd != nullptr) {
            stat = Startd::theStartd->getWlmStatData(parms);
            code = stat != nullptr ? 0 : 2;
        } else {
            code = 3;
            dprintfx(D_FULLDEBUG, "WLM(WlmStatCommand): Resources are not enforced for this machine.\n");
        }
    } else {
        code = 1;
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): The query flag specified for this transaction is not valid.\n");
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Transaction not performed.\n");
    }
    // Holds the object until the sending is over; with codes 1 to 3 stat is null and there is
    // nothing to hold or give back.
    if (stat != nullptr) stat->get_ref(__PRETTY_FUNCTION__);
    stream->encode();
    // The code is closed off as a record of its own, so the peer can learn from it whether an
    // object follows.
    if (!stream->route(code) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Cannot send ack.\n");
        status_ = 0;
    } else {
        bool sent = true;
        if (code == 0) {
            dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Routing WlmStat object.\n");
            if (!stream->route(static_cast<Element*>(stat))) {
                dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Cannot send WlmStat Object.\n");
                status_ = 0;
                sent = false;
            }
        }
        if (sent) stream->endofrecord(TRUE);
    }
    if (stat != nullptr) stat->rel_ref(__PRETTY_FUNCTION__);
    parms->rel_ref(__PRETTY_FUNCTION__);
}
