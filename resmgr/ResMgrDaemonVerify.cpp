// Startd verification and drain confirmation: the requests gathered and
// forwarded to the schedds, and the central manager's orders passed on.
#include <ctime>
#include <utility>
#include <vector>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "config/StartdVerifyCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/StartdVerifyTransactions.h"
#include "resmgr/ForwardStartdInfoOutboundTransaction.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/RefcountedHashtable.h"
#include "util/dprintf.h"

// The forwarding threshold reads the time through this pointer, so assigning another function
// changes the clock it goes by.
time_t (*ResMgrDaemon::verify_clock)() = [] { return ::time(nullptr); };

namespace {

constexpr int AckRetries = 3;
// A forwarding takes place once more than this many seconds have passed
// since the last one.
constexpr int ThresholdSeconds = 4;

void traceGot(const char* fn, TransAction* t, int n) {
    // The caller passes get_ref's result as n, so the count is already raised when this line is
    // written.
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, static_cast<void*>(t), n);
}

// Takes a bare address because the transaction may no longer exist after the release; it is
// printed, not followed.
void traceReleased(const char* fn, void* t, int n) {
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, t, n);
}

void releaseTransaction(const char* fn, TransAction* t) {
    // The address is saved first, since rel_ref may destroy the object.
    void* p = static_cast<void*>(t);
    traceReleased(fn, p, t->rel_ref(fn));
}

// The region name of the daemon's own machine ("" for none).
string ownRegion() {
    QvMachine* own = QvMachine::find_machine(HostResolver::localName().data());
    if (own == nullptr) return string("");
    string r = own->getMyRegion();
    // The name was copied into r beforehand, as the machine may go with this reference.
    own->rel_ref(__PRETTY_FUNCTION__);
    return r;
}

// What tells the two orders apart when they are passed on.
struct Order {
    // Used as a format with the function, the machine and the region, so each order's text needs
    // three string places in that order. The two texts below take the function and the region.
    const char* send_for;     // per name
    bool version_gate;        // verification only
    const char* queueing;     // to a region manager
    const char* directly;     // to the startds
    OutboundTransAction* (*to_manager)(RefcountedHashtable*);
    int (*to_startds)(const RefcountedHashtable*);
};

const Order Verify = {
    "%s: Send verify for machine %s to region %s.\n",
    true,
    "%s: Queueing verify to region %s.\n",
    "%s: Queueing verify transactions directly to the Startds of region %s.\n",
    [](RefcountedHashtable* t) -> OutboundTransAction* { return new VerifyJobsOutboundTransaction(t); },
    &queueVerifyCommandsToStartds,
};

// Has no version gate: a region manager at version 233 is still sent this order, while a
// verification goes round it to the startds.
const Order ConfirmDrain = {
    "%s: Send confirm drain for machine %s to region %s.\n",
    false,
    "%s: Queueing confirm drain to region %s.\n",
    "%s: Queueing confirm drain transactions directly to the Startds of region %s.\n",
    [](RefcountedHashtable* t) -> OutboundTransAction* { return new ConfirmDrainOutboundTransaction(t); },
    &queueConfirmDrainCommandsToStartds,
};

// Splits the hosts by region and sends each group to its active region manager, or directly to the
// startds where that is not possible. It uses up the caller's reference to hosts, on the early
// return for a daemon without a region too.
void passOn(RefcountedHashtable* hosts, const Order& order, const char* fn) {
    if (hosts == nullptr) {
        dprintfx(D_ALWAYS, "%s: Recieved NULL hosts.\n", fn);
        return;
    }
    if (ownRegion().length() == 0) {
        order.to_startds(hosts);
        hosts->rel_ref(fn);
        return;
    }
    // The names by region, each region once with a table of its own.
    std::vector<std::pair<QvRegion*, RefcountedHashtable*>> regions;
    for (const RefcountedHashtable::Node& n : *hosts) {
        QvMachine* m = QvMachine::get_machine(n._key.data());
        // A host without a machine object, or whose region is not known here, is left out of the
        // order with no log line.
        if (m == nullptr) continue;
        const string region_name = m->getMyRegion();
        QvRegion* r = QvCluster::localRegion(region_name);
        if (r == nullptr) continue;
        // Null after the search means that this is the first host of its region.
        RefcountedHashtable* table = nullptr;
        for (auto& e : regions)
            if (e.first == r) table = e.second;
        if (table == nullptr) {
            table = new RefcountedHashtable(19, 0.75f);
            table->get_ref(fn);
            regions.emplace_back(r, table);
        } else {
            // The list keeps one reference per region, the one from its first host. With three
            // hosts in a region, localRegion is called three times and two of the references are
            // given back here.
            r->rel_ref(fn);
        }
        dprintfx(D_FULLDEBUG, order.send_for, fn, n._key.data(), region_name.data());
        table->add(n._key);
    }
    for (auto& [region, table] : regions) {
        string name, manager;
        region->get_name(name);
        region->get_activeRegMgr(manager);
        // Direct sending is the default, and only a successful queueing to the manager clears it.
        // No manager, the name None, an unknown machine and a too early version all end there.
        bool direct = true;
        if (manager.length() > 0 && strcmpx(manager.data(), "None") != 0) {
            QvMachine* m = QvMachine::get_machine(manager.data());
            if (m == nullptr) {
                dprintfx(D_ALWAYS, "%s: Unable to get machine %s for region %s.\n", fn, manager.data(), name.data());
            } else if (order.version_gate && m->getLastKnownVersion() <= 233) {
                dprintfx(D_FULLDEBUG, "%s: Machine %s for region %s is on an earlier protocol version.\n", fn,
                         manager.data(), name.data());
            } else {
                // For a verification, version 233 is still sent directly and 234 is the first to
                // come this way.
                dprintfx(D_FULLDEBUG, order.queueing, fn, name.data());
                region->queueRegMgr(order.to_manager(table));
                direct = false;
            }
        } else {
            dprintfx(D_ALWAYS, "%s: No region manager is active for region %s.\n", fn, name.data());
        }
        if (direct) {
            dprintfx(D_FULLDEBUG, order.directly, fn, name.data());
            order.to_startds(table);
        }
        // Ends this function's own hold on the table, whichever way the order went.
        table->rel_ref(fn);
        region->rel_ref(fn);
    }
    hosts->rel_ref(fn);
}

}  // namespace

// Adds one host to the pending table. Null means that none is pending: the table is made for the
// first host and again after each time forwardStartdVerificationRequests has taken it away.
void ResMgrDaemon::addStartdToVerify(string& host) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Adding startd host, %s, to list requesting verification.\n", fn, host.data());
    WRITE_LOCK(startd_verify_lock, fn);
    if (startd_hosts_to_verify == nullptr) {
        startd_hosts_to_verify = new RefcountedHashtable(19, 0.75f);
        startd_hosts_to_verify->get_ref(fn);
    }
    startd_hosts_to_verify->add(host);
    RELEASE_LOCK(startd_verify_lock, fn);
}

// Keeps a region manager's hosts with the region and only counts the request here. Returns 1
// whether or not the region was found, so the result does not tell the two apart.
int ResMgrDaemon::addStartdListToVerify(RefcountedHashtable* hosts, string& region) {
    const char* fn = __PRETTY_FUNCTION__;
    QvRegion* r = QvCluster::localRegion(region);
    if (r == nullptr) {
        dprintfx(D_ALWAYS, "%s: No region object found for region %s.\n", fn, region.data());
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s: Region %s requested startd verifications.\n", fn, region.data());
    r->addStartdListToVerify(hosts);
    r->rel_ref(fn);
    // The region's list is filled before the count goes up, so a forwarding that sees the count
    // also finds the hosts.
    WRITE_LOCK(startd_verify_lock, fn);
    ++verify_requests_from_regmgrs;
    RELEASE_LOCK(startd_verify_lock, fn);
    return 1;
}

// Decides under the lock whether requests are due, then takes them and does the rest without it,
// so hosts can go on being added meanwhile. The schedds' transactions are queued before the
// acknowledgements.
void ResMgrDaemon::forwardStartdVerificationRequests() {
    const char* fn = __PRETTY_FUNCTION__;
    RefcountedHashtable* taken = nullptr;
    bool forward = false;
    WRITE_LOCK(startd_verify_lock, fn);
    if (startd_hosts_to_verify != nullptr || verify_requests_from_regmgrs >= 1) {
        const int now = static_cast<int>(verify_clock());
        // -1 marks that no wait has begun, so the first request only starts the clock. Begun at
        // 100, a call at 104 still waits, as 4 is not more than 4, and a call at 105 forwards.
        if (last_startd_verification_time == -1) {
            dprintfx(D_FULLDEBUG,
                     "%s: Wait for threshhold to be  met before forwarding first startd verification requests to "
                     "schedds.\n",
                     fn);
            last_startd_verification_time = now;
        } else if (now - last_startd_verification_time > ThresholdSeconds) {
            dprintfx(D_FULLDEBUG, "%s: Threshhold met for forwarding startd verification requests to schedds.\n", fn);
            last_startd_verification_time = now;
            // The member's reference moves along with the pointer. Clearing the member makes the
            // next host start a new table.
            taken = startd_hosts_to_verify;
            startd_hosts_to_verify = nullptr;
            // Has to be worked out before the count is reset on the next line, or requests from
            // regions alone would be lost.
            forward = taken != nullptr || verify_requests_from_regmgrs > 0;
            verify_requests_from_regmgrs = 0;
        } else {
            dprintfx(D_FULLDEBUG, "%s: Threshhold not met for forwarding startd verification requests to schedds.\n",
                     fn);
        }
    }
    RELEASE_LOCK(startd_verify_lock, fn);
    if (!forward) return;

    Vector<ResMgrMachine*> schedds(0, 5);
    get_active_schedds(schedds, 1);
    if (schedds.size() == 0) {
        // Dropped unanswered; the regions keep their lists.
        if (taken != nullptr) taken->rel_ref(fn);
        return;
    }

    std::vector<std::pair<QvMachine*, OutboundTransAction*>> startd_acks;
    RefcountedHashtable* combined = taken;
    // Runs before the regions' names are merged in, so only startds that asked for themselves get
    // an acknowledgement of their own.
    if (combined != nullptr) {
        for (const RefcountedHashtable::Node& n : *combined) {
            auto* ack = new StartdVerifyAckOutboundTransaction(nullptr, AckRetries);
            traceGot(fn, ack, ack->get_ref(fn));
            QvMachine* m = QvMachine::get_machine(n._key.data());
            if (m == nullptr) {
                releaseTransaction(fn, ack);
                continue;
            }
            startd_acks.emplace_back(m, ack);
        }
    } else {
        // Only regions have asked, so an empty table is made for the loop below to fill.
        combined = new RefcountedHashtable(19, 0.75f);
        combined->get_ref(fn);
    }

    std::vector<std::pair<QvRegion*, OutboundTransAction*>> region_acks;
    if (QvCluster* cluster = QvConfig::this_cluster) {
        Vector<QvRegion*> regions(0, 5);
        cluster->getRegions(regions, fn);
        for (int i = 0; i < regions.size(); ++i) {
            QvRegion* r = regions[i];
            RefcountedHashtable* t = r->getStartdsToVerify();
            // A region with no list is released at once; the others stay referenced until their
            // acknowledgement is queued.
            if (t == nullptr) {
                r->rel_ref(fn);
                continue;
            }
            for (const RefcountedHashtable::Node& n : *t) combined->add(n._key);
            // Carries the region's own list, where the acknowledgement to a single startd has
            // null.
            auto* ack = new StartdVerifyAckOutboundTransaction(t, AckRetries);
            traceGot(fn, ack, ack->get_ref(fn));
            region_acks.emplace_back(r, ack);
            t->rel_ref(fn);
        }
    }

    // The combined table can be empty, for instance if the regions' lists held no names; the
    // schedds are then sent nothing, while the acknowledgements still go out.
    if (combined->size() > 0) {
        for (int i = 0; i < schedds.size(); ++i) {
            // Each schedd gets its own transaction, but all are built on the same table, which is
            // not changed from here on.
            auto* t = new ForwardStartdVerifyOutboundTransaction(combined);
            dprintfx(D_FULLDEBUG, "%s: Forwarding startd verification requests to schedd on machine %s.\n", fn,
                     schedds[i]->name().data());
            schedds[i]->queueSchedd(t);
        }
    }
    combined->rel_ref(fn);

    for (auto& [m, ack] : startd_acks) {
        dprintfx(D_FULLDEBUG, "%s: Queuing verification acknowledgment to startd on machine %s.\n", fn,
                 m->name().data());
        m->queueStartd(ack);
        // Gives back the hold taken when the acknowledgement was made, only after it has been
        // queued.
        releaseTransaction(fn, ack);
    }
    for (auto& [r, ack] : region_acks) {
        string name;
        r->get_name(name);
        dprintfx(D_FULLDEBUG, "%s: Queuing verification acknowledgment to region manager for region %s.\n", fn,
                 name.data());
        r->queueRegMgr(ack);
        releaseTransaction(fn, ack);
        r->rel_ref(fn);
    }
}

// The pointer must really be a RefcountedHashtable, because the cast checks nothing, and it must
// bring a reference that passOn will release.
void ResMgrDaemon::processVerifyStartds(void* hosts) {
    passOn(static_cast<RefcountedHashtable*>(hosts), Verify, __PRETTY_FUNCTION__);
}

void ResMgrDaemon::processConfirmDrainStartds(void* hosts) {
    passOn(static_cast<RefcountedHashtable*>(hosts), ConfirmDrain, __PRETTY_FUNCTION__);
}
