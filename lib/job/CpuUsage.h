#pragma once
// The CPUs a task uses on a machine, as a set of CPU numbers, and the MCMs
// they belong to. Shared by reference count (Context).
//
// Wire form, unchanged from the list form it had: the CPUs go as a list of
// ints in ascending order (tagged 92001 an int array; fast path count,
// increment 5, items), the MCM as one int (92002; the first MCM id, -1 for
// none).
#include <vector>

#include "sdo/Context.h"
#include "util/BitArray.h"
#include "util/Vector.h"

class CpuUsage : public Context {
public:
    // The largest CPU number a usage holds: a peer's larger one is refused
    // (a bit array of it would be a peer-sized allocation).
    static constexpr int MaxCpu = 65535;

    CpuUsage() = default;
    explicit CpuUsage(const BitArray& cpus) { cpuBArray(cpus); }
    // Takes the CPUs and the MCM ids; the reference count stays.
    CpuUsage& operator=(const CpuUsage& o);
    ~CpuUsage() override;

    QV_Type sub_type() const override { return QV_CpuUsageType; }
    const char* type_name() const override { return "CpuUsage"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    int routeFastPath(QvStream& s) override;

    const BitArray& cpuBArray() const { return _cpus; }
    // Replaces the CPUs; numbers above MaxCpu are left out.
    void cpuBArray(const BitVector& cpus);
    // Adds one CPU; false (nothing changed) for a number below 0 or above
    // MaxCpu.
    bool addCpu(int cpu);
    void clearCpus();
    // The number of CPUs, and the CPUs in ascending order.
    int cpuCount() const { return _cpu_cnt; }
    std::vector<int> cpus() const { return _cpus.members(); }

    const Vector<int>& mcmIds() const { return _mcm_ids; }
    void mcmIds(const Vector<int>& ids) { _mcm_ids = ids; }
    // The first MCM id, -1 for none; setting -1 leaves none, another value
    // makes it the only one.
    int mcm() const { return _mcm_ids.size() > 0 ? _mcm_ids[0] : -1; }
    void mcm(int m);

private:
    Element* cpusElement() const;
    int cpusFromPeer(Element* e);
    int putCpus(QvStream& s) const;
    Element* mcmElement() const;
    int mcmFromPeer(Element* e);
    int putMcm(QvStream& s) const;
    int takeMcm(QvStream& s, int code);
    // The CPUs as the list the wire carries, and back (false for a number
    // out of range, leaving the CPUs as they were).
    Vector<int> cpuList() const;
    bool fromList(const SimpleVector<int>& list);

    BitArray _cpus;
    int _cpu_cnt = 0;
    Vector<int> _mcm_ids{0, 5};
};
