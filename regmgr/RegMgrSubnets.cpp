// The counts of the region's adapters per subnet, the down list and the
// administrator mail.
#include <cstring>

#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "fwork/LocalMailer.h"
#include "regmgr/RegMgrDaemon.h"
#include "thread/LockTrace.h"
#include "util/Catalog.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// A null, empty or all-zero subnet gets no tracker; adding and removing answer -1 for it, and a
// status change is ignored.
bool noSubnet(const char* s) { return s == nullptr || *s == '\0' || std::strcmp(s, "0.0.0.0") == 0; }

// Moves the one counter that belongs to the status, by 1 or -1. A status other than these three
// changes no counter, so the three need not add up to the total.
void countOne(RegMgrDaemon::SubnetTracker& t, int status, int by) {
    if (status == HB_UP)
        t._upInterfaces += by;
    else if (status == HB_DOWN)
        t._downInterfaces += by;
    else if (status == HB_UNKNOWN)
        t._unknownInterfaces += by;
}

}  // namespace

// Counts one more interface on the subnet and creates its tracker on first use. A single interface
// that is up marks the whole subnet up; one that is down or unknown leaves the mark as it is.
int RegMgrDaemon::addInterfaceToSubnet(const char* subnet, int status) {
    if (noSubnet(subnet)) return -1;
    WRITE_LOCK(_mapSubnetsLock, "Subnet Map");
    // The reference is to the map's own slot, which operator[] fills with a null pointer for a new
    // subnet, so the assignment below stores the new tracker in the map.
    SubnetTracker*& t = _mapSubnets[subnet];
    if (t == nullptr) {
        t = new SubnetTracker;
        t->_subnetId = subnet;
    }
    countOne(*t, status, 1);
    if (status == HB_UP && t->_subnetUP == 0) t->_subnetUP = 1;
    ++t->_totalInterfaces;
    RELEASE_LOCK(_mapSubnetsLock, "Subnet Map");
    return 1;
}

// Must be given the status under which the interface is currently counted, or the wrong counter
// drops. An unknown subnet is only logged and still yields 1; -1 is kept for a missing subnet.
int RegMgrDaemon::removeInterfaceFromSubnet(const char* subnet, int status) {
    if (noSubnet(subnet)) return -1;
    WRITE_LOCK(_mapSubnetsLock, "Subnet Map");
    auto it = _mapSubnets.find(subnet);
    if (it == _mapSubnets.end()) {
        RELEASE_LOCK(_mapSubnetsLock, "Subnet Map");
        dprintfx(D_ALWAYS, "HB: Subnet %s was not found in subnet map\n", subnet);
        return 1;
    }
    SubnetTracker* t = it->second;
    countOne(*t, status, -1);
    // The map owns its trackers. With two interfaces the first removal leaves a total of 1 and the
    // tracker stays; the second brings it to 0, and the entry is erased and its tracker deleted.
    if (--t->_totalInterfaces <= 0) {
        _mapSubnets.erase(it);
        delete t;
    }
    RELEASE_LOCK(_mapSubnetsLock, "Subnet Map");
    return 1;
}

// Shifts one interface from its old counter to the new one; the total does not change. The old
// status must be the one it was counted under, or the counters drift apart.
void RegMgrDaemon::interfaceStatusChangeOnSubnet(const string& subnet, HeartbeatStatus_t o, HeartbeatStatus_t n) {
    if (noSubnet(subnet.data())) return;
    dprintfx(D_DAEMON, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n", __PRETTY_FUNCTION__, subnet.data(),
             translateAdapterHeartbeatStatusName(o), translateAdapterHeartbeatStatusName(n));
    WRITE_LOCK(_mapSubnetsLock, "Subnet Map");
    auto it = _mapSubnets.find(subnet.data());
    if (it == _mapSubnets.end()) {
        RELEASE_LOCK(_mapSubnetsLock, "Subnet Map");
        dprintfx(D_ALWAYS, "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
                 subnet.data());
        return;
    }
    SubnetTracker* t = it->second;
    countOne(*t, o, -1);
    countOne(*t, n, 1);
    // One interface coming up is enough to mark the subnet up, but it goes down only when all are
    // down. Of three interfaces, two down and one unknown leave the mark alone; when the third
    // goes down too, 3 equals the total and the mark is cleared.
    if (n == HB_UP && t->_subnetUP == 0) {
        t->_subnetUP = 1;
        // A new down episode is mailed again.
        t->_adminNotified = false;
    } else if (n == HB_DOWN && t->_downInterfaces == t->_totalInterfaces) {
        t->_subnetUP = 0;
    }
    RELEASE_LOCK(_mapSubnetsLock, "Subnet Map");
}

// Rebuilds the down list from the trackers, so a subnet that came up or was removed drops out by
// itself. The mail is sent with the write lock held, so nothing on the mail path may take
// _mapSubnetsLock.
void RegMgrDaemon::updateDownSubnetList() {
    WRITE_LOCK(_mapSubnetsLock, "Subnet Map");
    _regionDownSubnetList.clear();
    for (auto& [name, t] : _mapSubnets) {
        if (t->_subnetUP != 0) continue;
        _regionDownSubnetList.insert(t->_subnetId);
        // The flag limits the mail to one per down episode, however often the list is rebuilt;
        // interfaceStatusChangeOnSubnet() resets it when the subnet comes up.
        if (!t->_adminNotified) {
            mailToAdminSubnetDown(t->_subnetId);
            t->_adminNotified = true;
        }
    }
    RELEASE_LOCK(_mapSubnetsLock, "Subnet Map");
}

void RegMgrDaemon::dumpSubnets() {
    dprintfx(D_DAEMON, "HB:dump: ==========================================================\n");
    dprintfx(D_DAEMON, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
    dprintfx(D_DAEMON, "HB:dump: ==========================================================\n");
    // The lock is held past the table because updateDownSubnetList() rewrites the down list under
    // the same lock.
    READ_LOCK(_mapSubnetsLock, "Subnet Map");
    for (auto& [name, t] : _mapSubnets)
        dprintfx(D_DAEMON, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", t->_subnetId.data(), t->_unknownInterfaces,
                 t->_upInterfaces, t->_downInterfaces, t->_totalInterfaces);
    dprintfx(D_DAEMON, "HB:dump: ===========================================================\n");
    if (_regionDownSubnetList.size() == 0) {
        dprintfx(D_DAEMON, "HB:dump: All subnets of this region are UP\n");
    } else {
        dprintfx(D_DAEMON, "HB:dump: Following subnets of this region are DOWN:\n");
        for (int i = 0; i < _regionDownSubnetList.size(); ++i)
            dprintfx(D_DAEMON, "HB:dump: %s\n", _regionDownSubnetList[i].data());
    }
    RELEASE_LOCK(_mapSubnetsLock, "Subnet Map");
}

// Sends a two-line mail: a common heading with this host's name, then the caller's line. The trace
// text goes only to the log, while the caller's line goes to both.
void RegMgrDaemon::mailToAdmin(const char* trace, const string& second) {
    string to;
    for (const string& a : QvConfigReader::getList("QUARV_ADMIN")) {
        // The first empty entry ends the list, so administrators named after it get no mail.
        if (a.empty()) break;
        to += a;
        to += " ";
    }
    LocalMailer mail;
    mail.initialize(to, string(), string("Quarv Region Notification"));
    dprintfx(D_DAEMON, "%s", trace);
    string first;
    dprintfToBuf(first, D_CATALOG | D_DISPLAY, 22, 70,
                 "%1$s: Failure report from region manager daemon on machine: %2$s\n", dprintf_command(),
                 HostResolver::localName().data());
    mail.append_line("%s", first.data());
    // The text is passed as an argument and not as the format, so a percent sign in a name is
    // printed as it is.
    dprintfx(D_ALWAYS, "%s", second.data());
    mail.append_line("%s", second.data());
    mail.send();
}

void RegMgrDaemon::mailToAdminSubnetDown(const string& subnet) {
    string line;
    dprintfToBuf(line, D_CATALOG | D_DISPLAY, 22, 72, "%1$s: The subnet %2$s is down.\n", dprintf_command(),
                 subnet.data());
    mailToAdmin("Sending region manager subnet failure mail notification to administrators.\n", line);
}

void RegMgrDaemon::mailToAdminAdapterDown(const string& name, const string& address, const string& subnet,
                                          SocketFamily) {
    string line;
    dprintfToBuf(line, D_CATALOG | D_DISPLAY, 22, 71,
                 "%1$s: The region manager interface %2$s with IP address %3$s connected to subnet %4$s is down.\n",
                 dprintf_command(), name.data(), address.data(), subnet.data());
    mailToAdmin("Sending region manager adapter failure mail notification to administrators.\n", line);
}
