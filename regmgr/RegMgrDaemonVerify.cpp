// Startd verification: the startds' requests collected and forwarded to the
// resource manager in batches, and the threads that pass the resource
// manager's orders on to the startds.
#include <ctime>

#include "config/StartdVerifyCommands.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StartdVerifyTransactions.h"
#include "regmgr/RegMgrDaemon.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/RefcountedHashtable.h"
#include "util/dprintf.h"

namespace {

// Collects the hosts of startds that ask for verification and passes them to the resource manager
// in batches, and hands lists of hosts on as commands to startds. addStartdToVerify fills a shared
// table and forwardStartdVerifyRequests takes the whole table away once enough time has passed,
// both under startd_verify_lock. The two process methods each receive a table as an untyped
// pointer, queue its commands and drop one reference to it.
int now() { return static_cast<int>(RegMgrDaemon::clock != nullptr ? RegMgrDaemon::clock() : time(nullptr)); }

}  // namespace

void RegMgrDaemon::addStartdToVerify(string& host) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_DAEMON, "%s: Adding startd host, %s, to list requesting verification.\n", fn, host.data());
    WRITE_LOCK(startd_verify_lock, fn);
    // The table is created on the first request after start-up or after a batch was taken. The
    // reference got here belongs to the daemon and is dropped by forwardStartdVerifyRequests.
    if (startd_hosts_to_verify == nullptr) {
        startd_hosts_to_verify = new RefcountedHashtable(19, 0.75f);
        startd_hosts_to_verify->get_ref(fn);
    }
    startd_hosts_to_verify->add(host);
    RELEASE_LOCK(startd_verify_lock, fn);
}

void RegMgrDaemon::forwardStartdVerifyRequests() {
    const char* fn = __PRETTY_FUNCTION__;
    RefcountedHashtable* taken = nullptr;
    WRITE_LOCK(startd_verify_lock, fn);
    if (startd_hosts_to_verify != nullptr) {
        const int t = now();
        // The first call that finds hosts only starts the clock. If that happens at time 100, a
        // call at 104 sees 4 and sends nothing, and one at 105 sees 5 and forwards the batch.
        if (last_startd_verification_time == -1) {
            dprintfx(D_DAEMON,
                     "%s: Threshhold not met for forwarding startd verification requests to resource manager.\n", fn);
            last_startd_verification_time = t;
        } else if (t - last_startd_verification_time > 4) {
            dprintfx(D_DAEMON, "%s: Threshhold met for forwarding startd verification requests to resource manager.\n",
                     fn);
            // Detaching the table under the lock gives this thread the batch alone; hosts added
            // from now on go into a new table. The transaction can then be built and queued
            // without holding the lock.
            taken = startd_hosts_to_verify;
            startd_hosts_to_verify = nullptr;
            last_startd_verification_time = t;
        }
    }
    RELEASE_LOCK(startd_verify_lock, fn);
    if (taken == nullptr) return;
    dprintfx(D_DAEMON, "%s: Forwarding startd verification requests to resource manager daemon.\n", fn);
    auto* t = new ForwardStartdVerifyOutboundTransaction(taken);
    t->origin(QV_XactRegMgr);
    t->destination(QV_XactResd);
    queueResourceManager(t);
    // Drops the reference taken in addStartdToVerify. It comes last because the transaction is
    // built from this table.
    taken->rel_ref(fn);
}

void RegMgrDaemon::processVerifyStartds(void* hosts) {
    const char* fn = __PRETTY_FUNCTION__;
    auto* table = static_cast<RefcountedHashtable*>(hosts);
    if (table == nullptr) {
        dprintfx(D_ALWAYS, "%s: Received NULL hosts.\n", fn);
        return;
    }
    queueVerifyCommandsToStartds(table);
    // Gives up the reference that came with the argument, so the caller must not count on the
    // table afterwards unless it holds another.
    table->rel_ref(fn);
}

void RegMgrDaemon::processConfirmDrainStartds(void* hosts) {
    const char* fn = __PRETTY_FUNCTION__;
    auto* table = static_cast<RefcountedHashtable*>(hosts);
    if (table == nullptr) {
        dprintfx(D_ALWAYS, "%s: Received NULL hosts.\n", fn);
        return;
    }
    queueConfirmDrainCommandsToStartds(table);
    table->rel_ref(fn);
}
