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
    // Result bits of evaluateDynamicAdapters.
    enum AdapterStatusEvalRetCodes {
        EVAL_DYNAMIC_ADAPTERS_SUCCESS = 0,
        EVAL_DYNAMIC_ADAPTERS_GENERAL_FAILURE = 1,
        EVAL_DYNAMIC_ADAPTERS_IOCTL_FAILURE = 2,
        EVAL_DYNAMIC_ADAPTERS_VNSD_FAILURE = 4,
        EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG = 8,
    };
    // Reads m's interfaces again (their states, and the services daemon's
    // descriptions of its switch adapters unless ioctl_only) and compares
    // them with the last harvest: 8 when anything changed, 2 when the
    // interface list cannot be read, 4 and 8 when the services daemon
    // cannot be reached (its switch adapters become ErrVNSD), 1 for any
    // other failure. A machine without adapters gives 0.
    static int evaluateDynamicAdapters(QvMachine* m, bool ioctl_only);
    // Forgets the last harvest (the next evaluation takes a new one).
    static void forgetHarvest();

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
