#include "startd/StartdNetworkManager.h"

#include <cstring>

#include "config/QvAdapter.h"
#include "config/QvAdapterUsage.h"
#include "config/QvNetworkReq.h"
#include "job/Node.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

void StartdNetworkManager::networkManagerLock(char* caller) { WRITE_LOCK(_network_manager_lock, caller); }
void StartdNetworkManager::networkManagerUnlock(char* caller) { RELEASE_LOCK(_network_manager_lock, caller); }
void StartdNetworkManager::networkManagerLockRead(char* caller) { READ_LOCK(_network_manager_lock, caller); }

namespace {

bool nameBegins(QvAdapter* a, const char* prefix) {
    return std::strncmp(a->adapterName().data(), prefix, std::strlen(prefix)) == 0;
}

// The first plain (not switch) adapter whose name begins with prefix.
QvAdapter* firstPlain(QvMachine* m, const char* prefix) {
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c))
        if (!a->isKindOf(QV_SwitchAdapterType) && nameBegins(a, prefix)) return a;
    return nullptr;
}

QvAdapter* aggregateOf(QvMachine* m, uint64_t network_id) {
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c))
        if (a->isKindOf(QV_AggregateAdapterType) &&
            static_cast<uint64_t>(static_cast<QvAggregateAdapter*>(a)->networkId()) == network_id)
            return a;
    return nullptr;
}

}  // namespace

bool StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep* step, QvNetworkUsage* usage,
                                                          std::vector<QvSwitchTable*>& tables) {
    static const char* fn =
        "Boolean StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep*, QvNetworkUsage*, "
        "std::vector<QvSwitchTable*>&)";
    if (tables.empty()) return true;
    if (step == nullptr || usage == nullptr) return false;
    // The tables of a node are numbered per context: an id outside the
    // counters cannot be built.
    if (!usage->contextIdInRange()) {
        dprintfx(D_ALWAYS, "%s: Step %s: network usage context id %d is outside 0 to %d.\n", fn, step->id().data(),
                 usage->contextId(), QvNetworkUsage::MaxContextIds - 1);
        return false;
    }
    QvNetworkReq req;
    QvAdapterUsage got;
    StartdMachine* m = machine != nullptr ? machine : StartdMachine::local();
    if (m == nullptr) return false;
    const QvNetworkUsage::_Network_Type type = usage->getNetworkType();
    const int endpoints = step->endpoints();

    ContextList<Node>::cursor_t nl = nullptr;
    for (Node* node = step->nodes().next(nl); node != nullptr; node = step->nodes().next(nl)) {
        for (Task* task : node->tasks()) {
            if (task == nullptr || task->taskType() == Task::MASTER || task->instances().empty()) continue;
            for (TaskInstance* ti : task->instances()) {
                if (ti == nullptr || endpoints <= 0) continue;
                for (int e = 1; e <= endpoints; ++e) {
                    const int index = endpoints * ti->id() + (e - 1);
                    for (QvSwitchTable* t : tables) {
                        req._task_id = index;
                        req._network_id = usage->getNetworkId();
                        req._job_mode = usage->subsystem() == QvNetworkUsage::US ? QvNetworkReq::US : QvNetworkReq::IP;
                        req._protocol = usage->getProtocols();
                        req._adapter_memory = usage->getAdapterMemory();
                        QvAdapter* a = nullptr;
                        bool trace = true;
                        switch (type) {
                        case QvNetworkUsage::ETHERNET_NETWORK: a = firstPlain(m, "eth"); break;
                        case QvNetworkUsage::MULTILINK_NETWORK: a = firstPlain(m, "ml"); break;
                        case QvNetworkUsage::DEFAULT_NETWORK:
                            a = m->get_adapter_by_ifname(m->name());
                            if (a == nullptr) {
                                dprintfx(D_ALWAYS, "No adapter was found on this machine having the interface name %s.\n",
                                         m->name().data());
                                return false;
                            }
                            trace = false;
                            break;
                        default: {
                            if (step->mcmAffinityOption() == Step::MCM_SNI_REQ) {
                                std::vector<int> mcms;
                                m->mcmManager()->getMcmIds(ti->cpuUsage().cpuBArray(), mcms);
                                req._mcm_id = mcms.empty() ? -1 : mcms.front();
                            }
                            a = aggregateOf(m, usage->getNetworkId());
                            break;
                        }
                        }
                        if (a == nullptr) continue;
                        if (trace) {
                            string text;
                            dprintfx(D_FULLDEBUG, "\n%s: The Network req info %s.\n", fn, req.to_string(text).data());
                        }
                        if (a->allocateResources(req, got) == 0) return false;
                        t->setEntry(index, got);
                    }
                }
            }
        }
    }
    for (QvSwitchTable* t : tables)
        if (t->tasksUpdated() == 0) return false;
    return true;
}

void StartdNetworkManager::clearPreemptedResources() {
    StartdMachine* m = machine != nullptr ? machine : StartdMachine::local();
    if (m == nullptr) return;
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c)) a->clearPreemptedResources();
}
