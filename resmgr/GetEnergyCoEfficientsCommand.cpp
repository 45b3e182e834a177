/*
 * Answers a request for the energy coefficients with a flag, then the S3 state if a region manager
 * asks, then the coefficient set if there is one, and an end of record. The flag is 0 when the
 * energy function is off, -1 when it is on without usable coefficients, and 1 when a set follows.
 * The sends are chained through ok, so after a failure nothing more is written, and ok also
 * decides status_.
 */
#include "resmgr/GetEnergyCoEfficientsCommand.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "energy/QvCoEfficients.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "resmgr/EnergyTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

void GetEnergyCoEfficientsCommand::set_thread_control() { Thread::loseControl(); }

// The asking role is the top four bits of the request's route flag: 0xC10000F7 shifted right by 28
// gives 12. The role alone is not enough; isRegionManager must also find the peer among its
// region's managers.
void GetEnergyCoEfficientsCommand::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    const char* peer = machine != nullptr ? machine->name().data() : "unknown";
    dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
    dprintfx(D_FULLDEBUG, "ResMgr: get coefficients for machine %s!\n", peer);
    // The S3 flag goes to the peer that reads it: a region manager that asks
    // as one, never a startd (even one on a region manager's host).
    const bool from_region_manager =
        (stream->routeFlag() >> 28) == QV_XactRegMgr && machine != nullptr && isRegionManager(peer);
    // Nothing in the request's body is used, but it has to be passed before the answer; if that
    // fails, no answer is sent.
    if (!StubRequests::skipRequest(*stream)) {
        status_ = 0;
        return;
    }
    QvCluster* cl = QvConfig::this_cluster;
    const bool enabled = cl != nullptr && cl->get_energy_aware_enabled() != 0;
    QvCoEfficients* set = nullptr;
    if (enabled) {
        for (const std::string& rec : cl->energy_coeff_records()) {
            // A record is seven packed doubles, 56 bytes where a double has 8; one of another
            // length is left out. memcpy avoids reading the string's bytes through a double
            // pointer.
            if (rec.size() != 7 * sizeof(double)) continue;
            double v[7];
            std::memcpy(v, rec.data(), sizeof v);
            // Created at the first usable record, so a null set below means that there was none,
            // which gives flag -1.
            if (set == nullptr) set = new QvCoEfficients;
            set->addRow(static_cast<int>(v[0]), v[1], v[2], v[3], v[4], v[5], v[6]);
        }
    }
    int flag = 0;
    if (!enabled) {
        dprintfx(D_FULLDEBUG, "%s: energy function is disabled\n", fn);
    } else if (set == nullptr) {
        flag = -1;
        dprintfx(D_FULLDEBUG, "%s: energy function is enabled, the coefficients are not ready\n", fn);
    } else {
        flag = 1;
        if (dprintf_flag_is_set(D_TREES | D_FULLDEBUG)) {
            dprintfx(D_FULLDEBUG, "%s: energy function is enabled\n", fn);
            dprintfx(D_FULLDEBUG, "%s: dump the energy coeficients\n", fn);
            set->displayCoEfficients(1);
        }
    }
    stream->encode();
    int ok = stream->route(flag);
    if (!ok) {
        dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send hasData for node %s.\n", fn, peer);
    } else if (from_region_manager) {
        // Sent with flag 0 or -1 too: a region manager gets this number whatever the flag says,
        // and other peers do not get it.
        int s3 = ResMgrDaemon::theResMgr != nullptr && ResMgrDaemon::theResMgr->_s3_support ? 1 : 0;
        ok = stream->route(s3);
        if (!ok) dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send s3 state (%d) for node %s.\n", fn, s3, peer);
    }
    // set is null for flags 0 and -1, so the record then ends without coefficients.
    if (ok && set != nullptr) {
        Element* e = set;
        ok = stream->route(e);
    }
    if (ok) {
        ok = stream->endofrecord(TRUE);
        if (!ok) dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", fn, peer);
    }
    // Reached after failed sends as well, so the set does not leak.
    if (set != nullptr) Element::discard(set);
    status_ = ok ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s: Leave\n", fn);
}
