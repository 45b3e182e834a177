// The machine topology objects: their creation functions and lists.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "config/QvMcm.h"
#include "config/QvPCore.h"

namespace {
// The plain creation function for each topology class, used until another one is registered.
template <class T>
T* makeDefault() {
    return new T();
}
// Atomic, so that a registration in one thread and an allocate in another do not race on the
// pointer.
std::atomic<CpuManager::AllocFn> cpu_alloc{makeDefault<CpuManager>};
std::atomic<McmManager::AllocFn> mcm_mgr_alloc{makeDefault<McmManager>};
std::atomic<PCoreManager::AllocFn> pcore_mgr_alloc{makeDefault<PCoreManager>};
std::atomic<QvMcm::AllocFn> mcm_alloc{makeDefault<QvMcm>};
std::atomic<QvPCore::AllocFn> pcore_alloc{makeDefault<QvPCore>};
}  // namespace

// A null function restores the default, so allocate always has something to call. The other
// register functions below follow the same rule.
void CpuManager::registerAlloc(AllocFn fn) { cpu_alloc = fn != nullptr ? fn : makeDefault<CpuManager>; }
CpuManager* CpuManager::allocate() { return cpu_alloc.load()(); }

void McmManager::registerAlloc(AllocFn fn) { mcm_mgr_alloc = fn != nullptr ? fn : makeDefault<McmManager>; }
McmManager* McmManager::allocate() { return mcm_mgr_alloc.load()(); }

void PCoreManager::registerAlloc(AllocFn fn) { pcore_mgr_alloc = fn != nullptr ? fn : makeDefault<PCoreManager>; }
PCoreManager* PCoreManager::allocate() { return pcore_mgr_alloc.load()(); }

void QvMcm::registerAlloc(AllocFn fn) { mcm_alloc = fn != nullptr ? fn : makeDefault<QvMcm>; }
QvMcm* QvMcm::allocate() { return mcm_alloc.load()(); }

void QvPCore::registerAlloc(AllocFn fn) { pcore_alloc = fn != nullptr ? fn : makeDefault<QvPCore>; }
QvPCore* QvPCore::allocate() { return pcore_alloc.load()(); }

// Different pairs can share a key: core 1 with mcm 12 and core 11 with mcm 2 both give 112. A
// lookup by key therefore has to compare the mcm id too, as findCore does.
int QvPCore::keyOf(int core_id, int mcm_id) {
    // The digits of both ids side by side; arithmetic where it cannot
    // overflow (a tick asks this for every CPU of a node per core).
    if (core_id >= 0 && mcm_id >= 0) {
        // Scale becomes the first power of ten above mcm_id, at least 10 so that an id of 0 still
        // takes one digit. Core 3 with mcm 12 gives 3 * 100 + 12 = 312, and with mcm 0 it gives
        // 30.
        long long scale = 10;
        while (scale <= mcm_id) scale *= 10;
        const long long key = core_id * scale + mcm_id;
        if (key <= INT_MAX) return static_cast<int>(key);
    }
    char text[32];
    // Reached for a negative id or a key above INT_MAX. Core -1 with mcm 0 becomes the text -10
    // and so the key -10.
    std::snprintf(text, sizeof text, "%d%d", core_id, mcm_id);
    return std::atoi(text);
}

// The manager owns its QvMcm objects, so pointers from findMcm end with it.
McmManager::~McmManager() {
    for (QvMcm* m : _mcms) delete m;
}

int McmManager::getDeviceMcmId(const char*) const { return -1; }

void McmManager::getMcmIds(const BitVector& cpus, std::vector<int>& out) const {
    out.clear();
    for (QvMcm* m : _mcms)
        for (int cpu : cpus.members())
            if (m->cpus().test(cpu)) {
                out.push_back(m->mcmId());
                // One shared CPU is enough; stopping here keeps an object from adding its id once
                // per CPU.
                break;
            }
}

QvMcm* McmManager::findMcm(int mcm_id) const {
    for (QvMcm* m : _mcms)
        if (m->mcmId() == mcm_id) return m;
    return nullptr;
}

// The cores are owned in the same way, and findCore's results must not outlive the manager.
PCoreManager::~PCoreManager() {
    for (QvPCore* c : _cores) delete c;
}

QvPCore* PCoreManager::findCore(int key, int mcm_id) const {
    for (QvPCore* c : _cores)
        if (c->id() == key && c->mcm_id() == mcm_id) return c;
    return nullptr;
}

namespace {
// "<a><sep><b>:<cpus>" into its parts.
bool parseForm(const char* text, char sep, int& a, int& b, BitArray& cpus) {
    // The outputs may already be partly written when this fails, so the callers parse into locals
    // and assign their members only on success.
    if (text == nullptr) return false;
    char* end = nullptr;
    a = static_cast<int>(std::strtol(text, &end, 10));
    // An end still at the start means that no digits were read, which tells a missing number from
    // a real 0.
    if (end == text || *end != sep) return false;
    const char* p = end + 1;
    b = static_cast<int>(std::strtol(p, &end, 10));
    if (end == p || *end != ':') return false;
    cpus = BitVector::fromString(end + 1);
    return true;
}
}  // namespace

string QvMcm::to_string() const {
    string out;
    out += _mcm_id;
    out += "/";
    out += _physical_id;
    out += ":";
    out += string(_cpus);
    return out;
}

int QvMcm::from_string(const char* text) {
    int id = 0, phys = 0;
    BitArray cpus;
    if (!parseForm(text, '/', id, phys, cpus)) return 0;
    _mcm_id = id;
    _physical_id = phys;
    _cpus = cpus;
    return 1;
}

string QvPCore::to_string() const {
    string out;
    out += _id;
    out += "@";
    out += _mcm_id;
    out += ":";
    out += string(_cpus);
    return out;
}

int QvPCore::from_string(const char* text) {
    int key = 0, mcm = 0;
    BitArray cpus;
    if (!parseForm(text, '@', key, mcm, cpus)) return 0;
    _id = key;
    _mcm_id = mcm;
    _cpus = cpus;
    return 1;
}
