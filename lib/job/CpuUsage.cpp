/*
 * Keeps a set of CPU numbers with a cached count, and converts it to an ascending int list for the
 * wire and back. Both the attribute route and the fast path read through fromList, which checks
 * the range, and set the MCM through mcm(). Whatever changes _cpus must keep _cpu_cnt equal to its
 * number of set bits.
 */
#include "job/CpuUsage.h"

#include "sdo/ArrayElement.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/VectorRoute.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<CpuUsage>(QV_CpuUsageType);
    return true;
}();
}  // namespace

// The members go in reverse order: the MCM ids, then the CPUs.
CpuUsage::~CpuUsage() = default;

CpuUsage& CpuUsage::operator=(const CpuUsage& o) {
    if (this == &o) return *this;
    _cpus = o._cpus;
    _cpu_cnt = o._cpu_cnt;
    _mcm_ids = o._mcm_ids;
    return *this;
}

void CpuUsage::cpuBArray(const BitVector& cpus) {
    _cpus = cpus;
    // Sizes count bits, so MaxCpu + 1 = 65536 bits hold the numbers 0 to 65535. The count is taken
    // after the cut, or it would include dropped CPUs.
    if (_cpus.size() > MaxCpu + 1) _cpus.resize(MaxCpu + 1);
    _cpu_cnt = _cpus.ones();
}

bool CpuUsage::addCpu(int cpu) {
    if (cpu < 0 || cpu > MaxCpu) return false;
    // Adding CPU 3 twice must count once, so the bit is tested before the counter moves.
    if (!_cpus.test(cpu)) {
        _cpus.set(cpu);
        ++_cpu_cnt;
    }
    return true;
}

void CpuUsage::clearCpus() {
    _cpus = BitArray();
    _cpu_cnt = 0;
}

void CpuUsage::mcm(int m) {
    _mcm_ids.clear();
    if (m != -1) _mcm_ids.insert(m);
}

Vector<int> CpuUsage::cpuList() const {
    Vector<int> list(0, 5);
    for (int c : _cpus.members()) list.insert(c);
    return list;
}

bool CpuUsage::fromList(const SimpleVector<int>& list) {
    // Filled apart from _cpus so that a bad number halfway changes nothing. Duplicates collapse:
    // {3, 3, 1} gives the CPUs 1 and 3 and a count of 2.
    BitArray got;
    for (int i = 0; i < list.size(); ++i) {
        if (list[i] < 0 || list[i] > MaxCpu) return false;
        got.set(list[i]);
    }
    _cpus = got;
    _cpu_cnt = _cpus.ones();
    return true;
}

Element* CpuUsage::cpusElement() const { return ArrayElement::from(cpuList()); }

int CpuUsage::cpusFromPeer(Element* e) {
    Vector<int> list(0, 5);
    return e->to_vector(list) && fromList(list) ? 1 : 0;
}

int CpuUsage::putCpus(QvStream& s) const { return attr_detail::putArray(s, cpuList()); }

Element* CpuUsage::mcmElement() const { return Element::allocate_int(mcm()); }

int CpuUsage::mcmFromPeer(Element* e) {
    int m = -1;
    if (!e->to_int(m)) return 0;
    mcm(m);
    return 1;
}

int CpuUsage::putMcm(QvStream& s) const { return attr_detail::putInt(s, mcm()); }

int CpuUsage::takeMcm(QvStream& s, int code) {
    // -1 says the value has another type and nothing was read; 0 is a failed read.
    if (code != QV_IntegerType) return -1;
    int m = -1;
    if (!attr_detail::takeInt(s, m)) return 0;
    mcm(m);
    return 1;
}

const AttributeTable& CpuUsage::table() {
    static const AttributeTable t = AttributeTable::of<CpuUsage, Context>(
        attr<&CpuUsage::cpusElement, &CpuUsage::cpusFromPeer, &CpuUsage::putCpus>(QV_VarCpuUsageCpus, "cpus"),
        attr<&CpuUsage::mcmElement, &CpuUsage::mcmFromPeer, &CpuUsage::putMcm, &CpuUsage::takeMcm>(QV_VarCpuUsageMcm,
                                                                                                 "mcm"));
    return t;
}

int CpuUsage::routeFastPath(QvStream& s) {
    Vector<int> list = s.direction() == XDR_DECODE ? Vector<int>(0, 5) : cpuList();
    // Just the first id travels: a usage with the MCM ids {2, 5} arrives with {2}.
    int m = mcm();
    if (!route_vector(s, list) || !s.route(m)) return 0;
    if (s.direction() != XDR_DECODE) return 1;
    // Checked before the MCM is set, so a refused list leaves both members as they were.
    if (!fromList(list)) return 0;
    mcm(m);
    return 1;
}
