#include "config/QvAdapterConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "config/QvAdapter.h"
#include "config/QvMachine.h"

namespace {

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
        if (!a->interfaceAddress(f).empty() || a->interfaceName().empty()) continue;
        for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != af) continue;
            if (std::strcmp(i->ifa_name, a->interfaceName().data()) != 0) continue;
            const string addr = addressText(i->ifa_addr);
            const string mask = addressText(i->ifa_netmask);
            if (f == AfInet6) {
                a->setInterfaceAddressIpv6(addr);
                if (a->interfaceNetmaskIpv6().empty()) a->setInterfaceNetmaskIpv6(mask);
            } else {
                a->setInterfaceAddress(addr);
                if (a->interfaceNetmaskIpv4().empty()) a->setInterfaceNetmask(mask);
            }
            ++filled;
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
                flags |= i->ifa_flags;
            }
        if (found && (flags & IFF_UP) && (flags & IFF_RUNNING)) continue;
        out.emplace_back(name, std::make_pair(a->interfaceAddress(f), a->interfaceNetmask(f)));
    }
    freeifaddrs(all);
    return static_cast<int>(out.size());
}
