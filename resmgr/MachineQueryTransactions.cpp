/*
 * Answers the machine, machine group, region and cluster queries, each in one do_command. That
 * method decodes the parameters, sets the answer's route flag, turns the stream to encoding, sends
 * the selected objects and closes with the ending integer. The machine and group queries first
 * collect their selection in a MachineRouter, which then asks enableRoute about elements while it
 * sends. Groups and machines are held by reference while they are worked on, so each path that
 * obtains one must also release it.
 */
#include "resmgr/MachineQueryTransactions.h"

#include <memory>
#include <strings.h>

#include "api/common/QueryParms.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "fwork/HostResolver.h"
#include "config/MachineLock.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/host_energy.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/SendStartdInfoOutboundTransaction.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// These bits are declared in two places. The build stops if the values drift apart, so a status
// written with one set of names can be tested with the other.
static_assert(MachineStatusBits::ACTIVE == ResMgrMachine::ACTIVE);
static_assert(MachineStatusBits::SCHEDD_UP == ResMgrMachine::SCHEDD_UP);
static_assert(MachineStatusBits::STARTD_UP == ResMgrMachine::STARTD_UP);

namespace MachineQueries {

// A null pointer or a machine of another class fails the cast and is not eligible.
bool eligible(QvMachine* m) {
    auto* r = dynamic_cast<ResMgrMachine*>(m);
    if (r == nullptr) return false;
    return r->isCurrent() && r->isSet(ResMgrMachine::ACTIVE);
}

}  // namespace MachineQueries

using namespace MachineQueries;

namespace {

// The length is checked before the first character is read. Null counts as not generated, so a
// caller that goes on to use the group must test for null itself.
bool isGenerated(QvMachineGroup* g) { return g != nullptr && g->name().length() > 0 && g->name().data()[0] == '+'; }

// The configuration's machine group of that name with a reference, or null.
QvMachineGroup* findGroup(const string& name) {
    // find_stanza returns a referenced object. If it is not a machine group the caller gets null
    // and could not release it, so the reference is given back here.
    QvConfig* c = QvConfigReader::find_stanza(STANZA_MACHINE_GROUP, name.data());
    auto* g = dynamic_cast<QvMachineGroup*>(c);
    if (g == nullptr && c != nullptr) c->rel_ref(__PRETTY_FUNCTION__);
    return g;
}

// Collects a group's members, one reference each.
struct MachineListFunctor {
    std::vector<QvMachine*> machines;
    void operator()(QvMachine* m) {
        // The reference keeps the machine alive after the group and the table lock are let go;
        // examine gives it back.
        m->get_ref(__PRETTY_FUNCTION__);
        machines.push_back(m);
    }
};

// Reads the request's QueryParms into the command's fields; 0 when it could
// not be read (the fields keep what was read before the failure).
int readParms(UserCommand& t, QvStream& s, QueryParms& p, bool hosts) {
    // The stream is left in decoding mode, so each caller must call encode() before it answers.
    s.decode();
    Element* e = &p;
    const int ok = Element::route_decode(s, e);
    // The region and cluster queries pass false because they select by flag alone. The copying
    // happens even when decoding failed, which QueryClusters depends on.
    if (hosts) t.CmdHostList = p.hostList;
    t.CmdT = p.getFlag();
    t.CmdUser = p.getName();
    return ok;
}

void traceQuery(const char* what, QueryParms& p) {
    dprintfx(D_COMMAND, "%s: query from %s\n", what, p.getName().data());
}

}  // namespace

// 32

void QueryMachines::set_thread_control() { Thread::loseControl(); }

int QueryMachines::enableRoute(Element* e) {
    // This tests for exactly QUERY_ALL, while do_command tests the bit. With further bits set, the
    // router decides as it does for a host list. Elements that are not machines pass.
    if (CmdT == QUERY_ALL) {
        if (e != nullptr && e->sub_type() == QV_MachineType) return eligible(dynamic_cast<QvMachine*>(e)) ? 1 : 0;
        return 1;
    }
    return mrouter.enableRoute(e);
}

SimpleVector<int>* QueryMachines::specificationVector() { return specs_.size() > 0 ? &specs_ : nullptr; }

void QueryMachines::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    auto parms = std::make_unique<QueryParms>(CMD_FROM_USER);
    if (!readParms(*this, *stream, *parms, true)) {
        dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        status_ = 0;
        return;
    }
    traceQuery("QueryMachines", *parms);
    // specs_ has to be complete before allowed_ is assigned from it: specificationVector hands out
    // the one, allowsSpecification looks in the other.
    for (int i = 0; i < parms->specList.size(); ++i) specs_.insert(parms->specList[i]);
    allowed_.assign(specs_);
    stream->routeFlag(AnswerRoute);
    stream->encode();

    // Takes over the caller's reference and releases it. The router is given the name and not the
    // pointer, so the machine need not outlive this call. The shared lock covers both the check
    // and the reading of the name.
    auto examine = [&](QvMachine* m) {
        lockMachineShared(m, fn);
        if (eligible(m)) mrouter.addHost(m->name());
        unlockMachine(m, fn);
        m->rel_ref(fn);
    };

    // The bits are tested in this order, so a request with both QUERY_ALL and QUERY_HOST is
    // answered as QUERY_ALL and its host list is ignored.
    if (CmdT & QUERY_ALL) {
        mrouter.routeAll(true);
        Semaphore& sync = SendStartdInfoOutboundTransaction::machineGroupSync();
        READ_LOCK(sync, "QvMachineGroupSync");
        for (QvMachineGroup* g : SendStartdInfoOutboundTransaction::machineGroupsInNameOrder()) {
            mrouter.addMachineGroup(g);
            g->rel_ref(fn);
        }
        RELEASE_LOCK(sync, "QvMachineGroupSync");
    } else if (CmdT & QUERY_HOST) {
        for (int i = 0; i < CmdHostList.size(); ++i) {
            const string& name = CmdHostList[i];
            // "others", in any letter case, stands for the members of all generated groups, those
            // whose names begin with '+'.
            if (strcasecmp(name.data(), "others") == 0) {
                MachineListFunctor members;
                Semaphore& sync = SendStartdInfoOutboundTransaction::machineGroupSync();
                READ_LOCK(sync, "QvMachineGroupSync");
                for (QvMachineGroup* g : SendStartdInfoOutboundTransaction::machineGroupsInNameOrder()) {
                    if (isGenerated(g)) g->traverseMemberMachines(members, NONE);
                    g->rel_ref(fn);
                }
                // The members are only gathered under the group table's lock. It is released
                // before examine locks any machine, so the two kinds of lock are not held
                // together.
                RELEASE_LOCK(sync, "QvMachineGroupSync");
                for (QvMachine* m : members.machines) examine(m);
                continue;
            }
            // A name is tried as a group first and as a machine second, so a configured group
            // hides a machine of the same name. A generated group's own name is not accepted as a
            // group and falls through to the machine search.
            QvMachineGroup* g = findGroup(name);
            if (g != nullptr && !isGenerated(g)) {
                MachineListFunctor members;
                g->traverseMemberMachines(members, NONE);
                for (QvMachine* m : members.machines) examine(m);
                g->rel_ref(fn);
                continue;
            }
            if (g != nullptr) g->rel_ref(fn);
            // A name that matches nothing is passed over without an error, and the rest of the
            // list is still answered.
            if (QvMachine* m = QvMachine::find_machine(name.data())) examine(m);
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }

    // An unknown command type arrives here too, with nothing added to the router. The ending
    // integer is sent only when routing succeeded.
    if (mrouter.route_machines(*stream, [this](Element* e) { return enableRoute(e); })) {
        status_ = send_ending_integer();
        stream->routeFlag(0);
    } else {
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
        status_ = 0;
    }
}

// 230

void QueryMachineGroup::set_thread_control() { Thread::loseControl(); }

int QueryMachineGroup::enableRoute(Element* e) {
    // Configuration objects that are no longer current are held back here. Elements of other kinds
    // pass, because the cast gives null for them.
    if (CmdT == QUERY_ALL) {
        auto* c = dynamic_cast<QvConfig*>(e);
        return c == nullptr || c->isCurrent() ? 1 : 0;
    }
    return mrouter.enableRoute(e);
}

SimpleVector<int>* QueryMachineGroup::specificationVector() { return specs_.size() > 0 ? &specs_ : nullptr; }

void QueryMachineGroup::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "Got Query machine group command\n");
    auto parms = std::make_unique<QueryParms>(CMD_FROM_USER);
    if (!readParms(*this, *stream, *parms, true)) {
        dprintfx(D_ALWAYS, "QueryMachineGroup cannot receive QueryParms.\n");
        status_ = 0;
        return;
    }
    traceQuery("QueryMachineGroup", *parms);
    for (int i = 0; i < parms->specList.size(); ++i) specs_.insert(parms->specList[i]);
    allowed_.assign(specs_);
    stream->routeFlag(AnswerRoute);
    stream->encode();

    // The group's lock is never held with a machine's.
    auto addConsolidated = [&](QvMachineGroup* g) {
        // Only the current flag is read under the group's lock. The lock must be gone before
        // consolidate_machine_info, which deals with the machines.
        WRITE_LOCK(g->groupLock(), g->name().data());
        const bool current = g->isCurrent();
        RELEASE_LOCK(g->groupLock(), g->name().data());
        if (!current) return;
        g->consolidate_machine_info();
        mrouter.addMachineGroup(g);
    };

    if (CmdT & QUERY_ALL) {
        mrouter.routeAll(true);
        Semaphore& sync = SendStartdInfoOutboundTransaction::machineGroupSync();
        READ_LOCK(sync, "QvMachineGroupSync");
        // The groups come with a reference each, so the list stays usable after the table's lock
        // is released.
        std::vector<QvMachineGroup*> groups = SendStartdInfoOutboundTransaction::machineGroupsInNameOrder();
        RELEASE_LOCK(sync, "QvMachineGroupSync");
        // Machine locks are taken only once the table's lock is given up.
        for (QvMachineGroup* g : groups) {
            if (!isGenerated(g)) {
                g->consolidate_machine_info();
                mrouter.addMachineGroup(g);
            }
            g->rel_ref(fn);
        }
    } else if (CmdT & QUERY_HOST) {
        for (int i = 0; i < CmdHostList.size(); ++i) {
            const string& name = CmdHostList[i];
            if (QvMachineGroup* g = findGroup(name)) {
                if (!isGenerated(g)) addConsolidated(g);
                g->rel_ref(fn);
                continue;
            }
            // A name that is no group is taken as a machine, and the answer is that machine's
            // group.
            QvMachine* m = QvMachine::find_machine(name.data());
            if (m == nullptr) continue;
            QvMachineGroup* g = nullptr;
            lockMachineShared(m, fn);
            // The group is looked up and referenced while the machine is locked, so it cannot go
            // away between unlocking the machine and using the group. A machine that is not
            // eligible or has no group leaves g null and is skipped.
            if (eligible(m)) {
                g = m->get_machine_group();
                if (g != nullptr) g->get_ref(fn);
            }
            unlockMachine(m, fn);
            m->rel_ref(fn);
            if (g == nullptr) continue;
            if (!isGenerated(g)) addConsolidated(g);
            g->rel_ref(fn);
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machine group command type\n");
    }

    if (mrouter.route_machines(*stream, [this](Element* e) { return enableRoute(e); })) {
        status_ = send_ending_integer();
        stream->routeFlag(0);
    } else {
        dprintfx(D_ALWAYS, "QueryMachineGroup cannot send machine data.\n");
        status_ = 0;
    }
}

// 207

void QueryRegions::set_thread_control() { Thread::loseControl(); }

void QueryRegions::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "Got Query regions command\n");
    auto parms = std::make_unique<QueryParms>(CMD_FROM_USER);
    if (!readParms(*this, *stream, *parms, false)) {
        dprintfx(D_ALWAYS, "QueryRegions cannot receive QueryParms.\n");
        status_ = 0;
        return;
    }
    traceQuery("QueryRegions", *parms);
    stream->routeFlag(AnswerRoute);
    stream->encode();
    // The loop below sends only while this is non-zero, so it must start at 1.
    status_ = 1;
    if (CmdT & QUERY_ALL) {
        Vector<QvRegion*> regions;
        // The regions arrive with references. Without a local cluster the list stays empty and
        // only the ending integer goes out.
        if (QvConfig::this_cluster != nullptr) QvConfig::this_cluster->getRegions(regions, fn);
        for (int i = 0; i < regions.size(); ++i) {
            QvRegion* r = regions[i];
            // After the first failed send the remaining regions are not sent, but the loop goes on
            // so that each reference is still released.
            if (status_) {
                string name;
                r->get_name(name);
                dprintfx(D_FULLDEBUG, "qvrstatus: send region %s\n", name.data());
                status_ = r->route(*stream);
                if (!status_) {
                    dprintfx(D_ALWAYS, "Cannot send region %s\n", name.data());
                    stream->routeFlag(0);
                }
            }
            r->rel_ref(fn);
        }
        dprintfx(D_ALWAYS, "qvrstatus: All regions sent\n");
    } else {
        dprintfx(D_ALWAYS, "Unknown query regions command type\n");
    }
    status_ = send_ending_integer();
    stream->routeFlag(0);
}

// 18

void QueryClusters::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
    auto parms = std::make_unique<QueryParms>(CMD_FROM_USER);
    // What could be read is answered.
    readParms(*this, *stream, *parms, false);
    traceQuery("QueryClusters", *parms);
    QvCluster* cl = QvConfig::this_cluster;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // The cluster's resource manager name and machine figures are brought up to date before any
    // branch sends from it.
    if (cl != nullptr) {
        cl->set_resource_manager(HostResolver::localName());
        cl->consolidate_machine_info();
    }
    stream->routeFlag(AnswerRoute);
    stream->encode();

    if (CmdT & QUERY_ALL) {
        // A missing cluster is treated like a failed send: the method returns at once, without the
        // ending integer.
        if (cl == nullptr || !cl->route(*stream)) {
            dprintfx(D_ALWAYS, "Cannot send cluster\n");
            status_ = 0;
            return;
        }
    } else if (CmdT & QUERY_ENERGY) {
        // With energy awareness off nothing is sent before the ending integer. A failed send is
        // only logged.
        if (cl != nullptr && cl->get_energy_aware_enabled() && !cl->route_energy_coeffs(*stream))
            dprintfx(D_ALWAYS, "Cannot send cluster energy coefficients status.\n");
    } else if (CmdT & QUERY_CAPPING) {
        if (cl != nullptr && d != nullptr && cl->get_energy_aware_enabled() && d->EnergyCappingOn()) {
            // The header and "_non_comp_nodes" are records of the capping
            // data, which a reconfiguration that switches capping off frees
            // under capping_lock: both are read while it is held.
            READ_LOCK(d->capping_lock, "QUERY_CAPPING");
            host_energy* header = d->getHeader();
            dprintfx(D_FULLDEBUG, "get the header pointer %p\n", static_cast<void*>(header));
            if (header != nullptr) {
                d->displayHeader(header);
                QvEngCappingStats c;
                c.ac_energy = header->ac_eng;
                c.ac_energy_accu = header->ac_eng_accu;
                // Without this record the two non-compute values keep what a new QvEngCappingStats
                // holds. The record's own lock is taken inside capping_lock, and code that needs
                // both should keep that order.
                if (NodeEnergyData* n = d->getNodeEnergy("_non_comp_nodes", true)) {
                    n->lockRead();
                    c.non_comp_ac_energy = n->_energy.ac_eng;
                    c.non_comp_ac_energy_accu = n->_energy.ac_eng_accu;
                    n->unlock();
                }
                c.capping_kwh = d->get_cluster_energy_capping();
                c.first_update_time = static_cast<int>(header->first_update_time);
                c.reset_time = static_cast<int>(header->reset_time);
                // The figures are copied into the cluster while capping_lock is held, so the
                // sending below can run without it and a slow receiver does not block the capping
                // data. With no header this step is skipped, and the cluster sends the figures it
                // already had.
                cl->set_capping_stats(c);
            }
            RELEASE_LOCK(d->capping_lock, "QUERY_CAPPING");
            if (!cl->encode_capping_stats(*stream)) dprintfx(D_ALWAYS, "Cannot send cluster energy capping status.\n");
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query clusters command type\n");
    }
    status_ = send_ending_integer();
    stream->routeFlag(0);
}
