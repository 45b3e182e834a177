#include "standins/startdswarm/SwarmNodes.h"

#include <netinet/in.h>
#include <sys/utsname.h>

#include <map>

#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "config/QvRunpolicy.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "startd/SendContextOutboundTransaction.h"
#include "startd/StartdMachine.h"
#include "util/CalculateTime.h"

namespace {
const char* kWho = "startd swarm";
}

SwarmNodes::~SwarmNodes() {
    for (Node& n : nodes_) {
        if (n.machine == nullptr) continue;
        n.machine->writeLock(kWho);
        n.machine->set_machine_group_instance(nullptr);
        n.machine->assign_machine_group(nullptr);
        n.machine->unLock(kWho);
        n.machine->rel_ref(kWho);
    }
}

RouteFlag_t SwarmNodes::routeWord(int to_whom) {
    return OutboundTransAction::makeRouteFlag(QV_XactStartd, to_whom == 2 ? QV_XactRegMgr : QV_XactResd,
                                              StartdInfoTransaction);
}

bool SwarmNodes::build(const std::string& prefix, int first, int count, const std::string& groupPrefix, int groups,
                       std::string& why) {
    if (count <= 0 || groups <= 0) {
        why = "no nodes";
        return false;
    }
    // Every node's startd read the same configuration at the same moment.
    CalculateTime(ConfigTimeStamp, StartdMicroSecTime);
    struct utsname u {};
    const string level(::uname(&u) == 0 ? u.release : "");
    std::map<std::string, QvMachineGroup*> group_of;
    nodes_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Node n;
        n.name = prefix + std::to_string(first + i);
        sockaddr_storage a{};
        socklen_t len = 0;
        if (HostResolver::addressOf(n.name.c_str(), AF_INET, a, len) != 0) {
            why = n.name + " does not resolve";
            return false;
        }
        n.address = HostResolver::numeric(reinterpret_cast<sockaddr*>(&a), len).data();
        n.group = groupPrefix + std::to_string((static_cast<long long>(i) * groups) / count);
        QvMachineGroup*& g = group_of[n.group];
        if (g == nullptr) {
            g = new QvMachineGroup(n.group.c_str());
            g->get_ref(kWho);
        }

        // As the startd sets up its local machine: the group, an instance
        // named by the group (each startd numbers its own from 1), the run
        // policy, the measurements and the state, then everything marked.
        auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine(n.name.c_str()));
        m->get_ref(kWho);
        m->settings().execute_dir = "/tmp";
        m->assign_machine_group(g);
        m->noteMachineGroup();
        auto* gi = new QvMachineGroupInstance;
        gi->get_ref(kWho);
        gi->set_name(string((n.group + ".1").c_str()));
        gi->addMember(m);
        gi->set_level(level);
        auto* p = new QvRunpolicy;
        p->set_max_starters(4);
        m->writeLock(kWho);
        m->set_machine_group_instance(gi);
        m->setCurrentRunpolicy(p);
        m->unLock(kWho);
        g->addInstance(gi);
        gi->rel_ref(kWho);
        m->reset();
        m->initState();
        m->evaluateLoad();
        m->evaluateConfig();
        m->writeLock(kWho);
        m->setChangeBits();
        m->refreshAdapterList(1);
        m->refreshMachine(true);
        m->unLock(kWho);
        n.machine = m;
        nodes_.push_back(std::move(n));
    }
    for (auto& [name, g] : group_of) g->rel_ref(kWho);
    return true;
}

std::vector<unsigned char> SwarmNodes::report(size_t i) {
    Node& n = nodes_.at(i);
    StartdMachine* m = n.machine;
    std::lock_guard<std::mutex> g(encode_lock_);
    if (n.reports > 0) {
        // What a context tick measures anew between two reports.
        m->writeLock(kWho);
        m->set_load_average(0.25 * ((n.reports + static_cast<int>(i)) % 16));
        m->set_disk(1000000 + n.reports);
        m->unLock(kWho);
    }
    StartdMachine::setLocal(m);
    SendContextOutboundTransaction t(to_whom_);
    StartdMachine::setLocal(nullptr);
    if (!t.buffered()) return {};
    ++n.reports;
    const auto* p = reinterpret_cast<const unsigned char*>(t.data().dptr);
    return std::vector<unsigned char>(p, p + t.data().dsize);
}
