/*
 * Compares a machine's adapters with the interfaces the system reports. The walks start from
 * interfaces(), which flattens aggregates into one list of borrowed pointers. Filling in addresses
 * and listing down interfaces each take one getifaddrs list, scan it for every adapter and free it
 * before returning. The dynamic evaluation instead writes the state it finds into a text and
 * compares that with the text of the previous evaluation, which is shared by the whole process
 * under g_harvest_lock.
 */
#include "config/QvAdapterConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "config/QvAdapter.h"
#include "config/QvMachine.h"
#include "config/QvSwitchAdapter.h"
#include "util/SysRoot.h"

namespace {

// Gives "" for a null pointer or another address family, so callers can pass ifa_netmask on
// without a check: getifaddrs may leave it null. The buffer has the IPv6 text size, which also
// holds any IPv4 text.
string addressText(const sockaddr* s) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (s == nullptr) return string("");
    if (s->sa_family == AF_INET) {
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(s)->sin_addr, buf, sizeof buf) == nullptr)
            return string("");
    } else if (s->sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr, buf, sizeof buf) == nullptr)
            return string("");
    } else {
        return string("");
    }
    return string(buf);
}

}  // namespace

// No reference is taken here, so the result must not outlive a change to the machine's adapter
// lists. Only one level is unfolded, which is enough because an aggregate refuses to decode a
// managed list that holds another aggregate.
std::vector<QvAdapter*> QvAdapterConfig::interfaces(QvMachine* m) {
    std::vector<QvAdapter*> out;
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c)) {
        if (a->isKindOf(QV_AggregateAdapterType)) {
            QvAdapterList& l = static_cast<QvAggregateAdapter*>(a)->managedAdapters();
            QvAdapterList::cursor_t mc = nullptr;
            for (QvAdapter* x = l.next(mc); x != nullptr; x = l.next(mc)) out.push_back(x);
        } else {
            out.push_back(a);
        }
    }
    return out;
}

int QvAdapterConfig::buildLocalAdapters(QvMachine* m, SocketFamily f) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return -1;
    const int af = f == AfInet6 ? AF_INET6 : AF_INET;
    int filled = 0;
    for (QvAdapter* a : interfaces(m)) {
        // An address that is already set wins, so a second call for the same family only tries
        // adapters that are still without one. Without an interface name there is nothing to
        // match.
        if (!a->interfaceAddress(f).empty() || a->interfaceName().empty()) continue;
        for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
            // getifaddrs gives one entry per address, so a name can occur several times, and an
            // entry may have no address at all.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != af) continue;
            if (std::strcmp(i->ifa_name, a->interfaceName().data()) != 0) continue;
            const string addr = addressText(i->ifa_addr);
            const string mask = addressText(i->ifa_netmask);
            if (f == AfInet6) {
                a->setInterfaceAddressIpv6(addr);
                // The netmask is judged apart from the address: an adapter configured with a mask
                // but no address gets the system's address and keeps its own mask.
                if (a->interfaceNetmaskIpv6().empty()) a->setInterfaceNetmaskIpv6(mask);
            } else {
                a->setInterfaceAddress(addr);
                if (a->interfaceNetmaskIpv4().empty()) a->setInterfaceNetmask(mask);
            }
            ++filled;
            // The first entry of the family decides; further addresses of the same interface are
            // ignored and the adapter counts once.
            break;
        }
    }
    freeifaddrs(all);
    return filled;
}

int QvAdapterConfig::getListOfDownInterfaces(QvMachine* m, SocketFamily f, DownList& out) {
    out.clear();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return -1;
    for (QvAdapter* a : interfaces(m)) {
        const string& name = a->interfaceName();
        if (name.empty()) continue;
        bool found = false;
        unsigned flags = 0;
        for (ifaddrs* i = all; i != nullptr; i = i->ifa_next)
            if (std::strcmp(i->ifa_name, name.data()) == 0) {
                found = true;
                // The flags are gathered over every entry of the name, whatever its family, since
                // an interface with two addresses is listed twice.
                flags |= i->ifa_flags;
            }
        // Both flags are needed: an interface that is IFF_UP but not IFF_RUNNING is still listed
        // as down.
        if (found && (flags & IFF_UP) && (flags & IFF_RUNNING)) continue;
        // The address and netmask come from the adapter, not from the system, because a missing
        // interface has no entry to read them from.
        out.emplace_back(name, std::make_pair(a->interfaceAddress(f), a->interfaceNetmask(f)));
    }
    freeifaddrs(all);
    return static_cast<int>(out.size());
}

namespace {
std::mutex g_harvest_lock;
// Tells "no harvest yet" from a harvest to compare with; the text alone could not say so.
bool g_harvested = false;
std::string g_harvest;

}  // namespace

void QvAdapterConfig::forgetHarvest() {
    std::lock_guard<std::mutex> g(g_harvest_lock);
    g_harvested = false;
    g_harvest.clear();
}

int QvAdapterConfig::evaluateDynamicAdapters(QvMachine* m, bool ioctl_only) {
    if (m == nullptr) return EVAL_DYNAMIC_ADAPTERS_GENERAL_FAILURE;
    std::vector<QvAdapter*> all = interfaces(m);
    if (all.empty()) return EVAL_DYNAMIC_ADAPTERS_SUCCESS;
    int rc = 0;
    std::string now;
    struct stat st {};
    const string net = SysRoot::path("/sys/class/net");
    // A failure here does not end the evaluation: the switch adapters are still looked at below,
    // so the result can carry several bits.
    if (::stat(net.data(), &st) != 0 || !S_ISDIR(st.st_mode)) rc |= EVAL_DYNAMIC_ADAPTERS_IOCTL_FAILURE;
    bool switches = false;
    for (QvAdapter* a : all) {
        now += a->adapterName().data();
        now += ":";
        if (!a->interfaceName().empty()) {
            // Each adapter gives one line of name and state. If the state of en0 goes from 1 to 0,
            // "en0:1" becomes "en0:0" and the texts differ; an added, removed or reordered adapter
            // shows up the same way.
            now += std::to_string(interfaceOperState(a->interfaceName()));
        }
        now += "\n";
        if (a->isKindOf(QV_SwitchAdapterType)) switches = true;
    }
    if (switches && !ioctl_only) {
        const string dir = VnsdDescription::directory();
        if (::stat(dir.data(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Sets 4 and 8, together 12, without asking the harvest, so each call reports it for
            // as long as the directory is missing.
            rc |= EVAL_DYNAMIC_ADAPTERS_VNSD_FAILURE | EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG;
            for (QvAdapter* a : all)
                if (a->isKindOf(QV_SwitchAdapterType)) a->setAdapterConnectionStateValue(ADAPTER_STATUS_VNSDAPI);
            // This line stands in the harvest in place of the per-adapter ones, so the directory's
            // return also counts as a change.
            now += "vnsd:<none>\n";
        } else {
            for (QvAdapter* a : all) {
                // The name becomes the last part of a path below, so a name that plainAdapterName
                // refuses is left out of the harvest's descriptions.
                if (!a->isKindOf(QV_SwitchAdapterType) || !plainAdapterName(a->adapterName())) continue;
                // Which adapters the daemon describes; what it says of their
                // windows is the switch evaluation's (no reconfiguration).
                string p = dir;
                p += "/";
                p += a->adapterName();
                now += a->adapterName().data();
                now += ::stat(p.data(), &st) == 0 ? ":described\n" : ":undescribed\n";
            }
        }
    }
    // Leaves before the harvest is replaced, so the next readable evaluation is compared with the
    // last readable one.
    if (rc & EVAL_DYNAMIC_ADAPTERS_IOCTL_FAILURE) return rc;
    std::lock_guard<std::mutex> g(g_harvest_lock);
    // The first evaluation, or the first after forgetHarvest, only stores its text and reports no
    // change.
    if (g_harvested && now != g_harvest) rc |= EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG;
    g_harvest = now;
    g_harvested = true;
    return rc;
}
