#pragma once
// The local machine's adapters against the system's interfaces.
#include <utility>
#include <vector>

#include "fwork/SocketFamily.h"
#include "util/String.h"

class QvAdapter;
class QvMachine;

class QvAdapterConfig {
public:
    // (interface name, (address, netmask)).
    typedef std::vector<std::pair<string, std::pair<string, string>>> DownList;

    // The interfaces m's adapter list stands for, in order: an aggregate by
    // its managed adapters, never itself.
    static std::vector<QvAdapter*> interfaces(QvMachine* m);
    // Gives every adapter of m (an aggregate's managed ones included) whose
    // stanza left its address of the family out the address and netmask of
    // the system's interface of its interface name. The number filled in,
    // or -1 when the interfaces cannot be listed.
    static int buildLocalAdapters(QvMachine* m, SocketFamily f);
    // The interfaces of m whose system interface is missing or lacks
    // IFF_UP or IFF_RUNNING: their number, or -1 when the interfaces
    // cannot be listed.
    static int getListOfDownInterfaces(QvMachine* m, SocketFamily f, DownList& out);
};
