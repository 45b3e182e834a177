/*
 * Answers the energy tag query and tells whether a machine manages its region. do_command decodes
 * the request into QObjPtr, copies its filters into the command's own members, has the daemon read
 * the matching tags and sends their count, the tags and an ending integer. QObjPtr carries one
 * reference from its creation until dropParms, which the exits of do_command call. The tags are
 * handed back to the daemon once they are sent.
 */
#include "resmgr/EnergyTransactions.h"

#include "config/MachineRegions.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvRegion.h"
#include "fwork/Machine.h"
#include "resmgr/ResMgrDaemon.h"
#include "api/common/QueryParms.h"
#include "energy/QvEnergyTag.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

bool isRegionManager(const char* name) {
    QvCluster* cl = QvConfig::this_cluster;
    if (cl == nullptr || name == nullptr) return false;
    const string region = configuredRegion(name);
    if (region.empty()) return false;
    QvRegion* r = cl->getRegion(region);
    if (r == nullptr) return false;
    Vector<string> managers(0, 5);
    r->get_region_mgr_list(managers);
    // The names are already in the local list, so the region can be let go before they are
    // compared.
    r->rel_ref(__PRETTY_FUNCTION__);
    for (int i = 0; i < managers.size(); ++i)
        if (Machine::nameCompare(managers[i].data(), name) == 0) return true;
    return false;
}

void QueryEnergyTags::set_thread_control() { Thread::loseControl(); }

QueryEnergyTags::~QueryEnergyTags() { dropParms(); }

void QueryEnergyTags::dropParms() {
    if (QObjPtr != nullptr) QObjPtr->rel_ref(__PRETTY_FUNCTION__);
    // Cleared so that the destructor's call after do_command does not release the reference twice.
    QObjPtr = nullptr;
}

int QueryEnergyTags::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    // The stream is still set to decode when reading the request fails, so it is turned round
    // before the answer.
    stream->encode();
    status_ = send_ending_integer();
    return status_;
}

void QueryEnergyTags::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "QueryEnergyTags: start\n");
    QObjPtr = new QueryParms(CMD_FROM_USER);
    QObjPtr->get_ref(fn);
    stream->decode();
    Element* e = QObjPtr;
    // Decoding gets a pointer it could replace. The request is accepted just when the object
    // filled is still QObjPtr, since the filters are read from that one.
    if (!Element::route_decode(*stream, e) || e != QObjPtr) {
        // Answered as a request that fails validation: the ending integer
        // alone, so that the sender is not left waiting.
        dprintfx(D_ALWAYS, "QueryEnergyTags: cannot receive QueryParms.\n");
        dropParms();
        status_ = validateFailure();
        return;
    }
    CmdUser = QObjPtr->getName();
    CmdT = QObjPtr->getFlag();
    CmdUserList = QObjPtr->userList;
    CmdStepList = QObjPtr->stepList;
    CmdJobList = QObjPtr->jobList;
    CmdETagList = QObjPtr->energyTagList;
    // Step ids win over job ids: with two steps and three jobs in the request, the two steps alone
    // filter the tags.
    const Vector<string>& ids = CmdStepList.size() > 0 ? CmdStepList : CmdJobList;
    if (CmdStepList.size() > 0)
        dprintfx(D_FULLDEBUG, "QueryEnergyTags: job step id = %s\n", CmdStepList[0].data());
    else if (CmdJobList.size() > 0)
        dprintfx(D_FULLDEBUG, "QueryEnergyTags: job id = %s\n", CmdJobList[0].data());
    if (CmdUserList.size() > 0) dprintfx(D_FULLDEBUG, "QueryEnergyTags: energy tag user = %s\n", CmdUserList[0].data());
    if (CmdETagList.size() > 0) dprintfx(D_FULLDEBUG, "QueryEnergyTags: energy tag = %s\n", CmdETagList[0].data());
    dprintfx(D_FULLDEBUG, "QueryEnergyTags: by %s from %s: start\n", CmdUser.data(),
             machine != nullptr ? machine->name().data() : "");

    // The flag covers the answer; both ways out below set it back to 0.
    stream->routeFlag(AnswerRoute);
    stream->encode();
    QvCluster* cl = QvConfig::this_cluster;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (cl == nullptr || d == nullptr || !cl->get_energy_aware_enabled()) {
        dprintfx(D_ALWAYS, "Error: %s: Energy aware has been disabled for this cluster.\n", fn);
        // The value stands where the count would be; being negative, it cannot be taken for a
        // number of tags.
        int refused = -2;
        status_ = xdr_int(stream->xdrs(), &refused) ? send_ending_integer() : 0;
        stream->routeFlag(0);
        dropParms();
        return;
    }

    // With QUERY_ALL set, the user, tag and id filters are not used.
    Vector<QvEnergyTag*> tags =
        (CmdT & QUERY_ALL) ? d->readAllETagsFromDB() : d->readETagsFromDB(CmdUserList, CmdETagList, ids);
    int n = tags.size();
    bool ok = xdr_int(stream->xdrs(), &n) != 0;
    int sent = 0;
    for (int i = 0; ok && i < n; ++i) {
        Element* tag = tags[i];
        // A null entry ends the loop with ok still true, so the count must be compared as well: of
        // 5 tags with the third null, sent is 2, the shortfall is logged and status_ becomes 0.
        if (tag == nullptr) break;
        if (!stream->route(tag)) {
            dprintfx(D_ALWAYS, "Error: %s: Failed to send energy tag.\n", fn);
            ok = false;
            break;
        }
        ++sent;
    }
    if (sent < n) dprintfx(D_ALWAYS, "Error: %s: Not all energy tags were sent out.\n", fn);
    // A cut-short list is not closed as if whole: the reader refuses it.
    status_ = ok && sent == n ? send_ending_integer() : 0;
    stream->routeFlag(0);
    dropParms();
    // Must come after the send loop, which still reads the tags.
    d->clear_etags(tags);
    dprintfx(D_FULLDEBUG, "QueryEnergyTags ends\n");
}
