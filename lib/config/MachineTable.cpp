#include "config/MachineTable.h"

#include <map>
#include <string>

#include "fwork/Machine.h"
#include "thread/LockTrace.h"
#include "util/HostName.h"

namespace {

// Ordered by the canonical key, then by the name itself; names that
// nameCompare finds equal share a canonical key.
typedef std::multimap<std::string, Machine*> Records;

Records& records() {
    // Never destroyed: threads may still look machines up while the process exits.
    static Records* r = new Records;
    return *r;
}

Records::iterator lookup(Records& r, const char* name) {
    const string key = canonicalHostKey(name);
    auto range = r.equal_range(std::string(key.data()));
    for (auto it = range.first; it != range.second; ++it)
        if (nameCompare(it->second->name().data(), name) == 0) return it;
    return r.end();
}

}  // namespace

Semaphore& MachineTable::MachineSync() {
    static Semaphore* s = new Semaphore(1, 0);
    return *s;
}

int MachineTable::add(Machine* m) {
    if (m == nullptr || m->name().empty()) return 0;
    int added = 0;
    WRITE_LOCK(MachineSync(), "MachineSync");
    Records& r = records();
    // One search: the names of the key, then the new one after them.
    std::string key(canonicalHostKey(m->name()).data());
    auto range = r.equal_range(key);
    bool known = false;
    for (auto it = range.first; it != range.second && !known; ++it)
        known = nameCompare(it->second->name().data(), m->name().data()) == 0;
    if (!known) {
        m->get_ref("MachineTable::add");
        r.emplace_hint(range.second, static_cast<std::string&&>(key), m);
        added = 1;
    }
    RELEASE_LOCK(MachineSync(), "MachineSync");
    return added;
}

Machine* MachineTable::find(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    Machine* m = nullptr;
    READ_LOCK(MachineSync(), "MachineSync");
    Records& r = records();
    auto it = lookup(r, name);
    if (it != r.end()) {
        m = it->second;
        m->get_ref("Machine::find_machine");
    }
    RELEASE_LOCK(MachineSync(), "MachineSync");
    return m;
}

void MachineTable::traverse(const std::function<void(Machine*)>& visit) {
    READ_LOCK(MachineSync(), "MachineSync");
    // Within one canonical key the names are visited in name order too.
    Records& r = records();
    for (auto it = r.begin(); it != r.end();) {
        auto end = r.upper_bound(it->first);
        std::multimap<std::string, Machine*> byName;
        for (auto j = it; j != end; ++j) byName.emplace(std::string(j->second->name().data()), j->second);
        for (auto& entry : byName) visit(entry.second);
        it = end;
    }
    RELEASE_LOCK(MachineSync(), "MachineSync");
}

int MachineTable::count() {
    READ_LOCK(MachineSync(), "MachineSync");
    int n = static_cast<int>(records().size());
    RELEASE_LOCK(MachineSync(), "MachineSync");
    return n;
}
