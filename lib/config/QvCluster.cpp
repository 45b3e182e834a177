/*
 * Keeps the local cluster's settings and its references to the multicluster description and
 * regions, and turns the energy figures into their wire form. Two locks divide the shared state:
 * _lock covers the multicluster pointer, the regions and the resource manager's name, while
 * _energy_lock covers the energy setting, the coefficient records and the capping statistics. No
 * method here takes one while holding the other. Multicluster and region pointers are handed out
 * with a reference added under the lock, which the caller must release. The enforcement switches
 * are plain ints used without a lock.
 */
#include "config/QvCluster.h"

#include <cstdlib>
#include <strings.h>

#include "config/QvMCluster.h"
#include "config/QvRegion.h"
#include "fwork/Machine.h"
#include "sdo/TypeRegistry.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "sdo/VectorRoute.h"
#include "thread/LockTrace.h"

namespace {
const bool installed = [] {
    // Runs while static objects are initialised, so the class is registered under its type code
    // without an explicit call; the bool exists only to carry the call.
    TypeRegistry::install<QvCluster>(QV_ClusterType);
    return true;
}();
}  // namespace

// Code that holds a cluster without the routing header refers to this one;
// an optimised build may inline every use here and emit no copy of its own.
template int route_vector(QvStream&, Vector<QvRegion*>&);

QvCluster::~QvCluster() {
    // Goes through the setter so that the multicluster reference is given back; the loop below
    // gives back the reference addRegion took for each region.
    setMCluster(nullptr);
    for (int i = 0; i < _regions.size(); ++i)
        if (_regions[i] != nullptr) _regions[i]->rel_ref(__PRETTY_FUNCTION__);
    _regions.clear();
}

QvMCluster* QvCluster::getMCluster(const char* label) {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    QvMCluster* m = _mcluster;
    // The reference must be taken before the lock is released; otherwise setMCluster on another
    // thread could drop the cluster's own reference before the caller has one.
    if (m != nullptr) m->get_ref(label);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return m;
}

void QvCluster::setMCluster(QvMCluster* m) {
    // The new reference comes before the old one is released, so setting the description already
    // held cannot drop its last reference. The old one is released after the lock, which keeps any
    // cleanup this triggers outside it.
    if (m != nullptr) m->get_ref(__PRETTY_FUNCTION__);
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    QvMCluster* old = _mcluster;
    _mcluster = m;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

int QvCluster::isScaleAcrossMain() {
    if (!_scale_across) return 0;
    QvMCluster* m = getMCluster(__PRETTY_FUNCTION__);
    if (m == nullptr) return 0;
    int main = m->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_MAIN) ? 1 : 0;
    m->rel_ref(__PRETTY_FUNCTION__);
    return main;
}

// A main cluster is excluded even when scale-across is allowed for it: ALLOWED alone gives 1,
// ALLOWED with MAIN gives 0, and so does neither flag.
int QvCluster::isScaleAcrossLocal() {
    if (!_scale_across) return 0;
    QvMCluster* m = getMCluster(__PRETTY_FUNCTION__);
    if (m == nullptr) return 0;
    int local = m->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_ALLOWED) &&
                        !m->flagIsSet(QvMCluster::MCLUSTER_SCALE_ACROSS_MAIN)
                    ? 1
                    : 0;
    m->rel_ref(__PRETTY_FUNCTION__);
    return local;
}

void QvCluster::requestRemoteCMContact(QvMCluster* target) {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    // The read lock is held through the call in place of a reference, so the description cannot be
    // replaced meanwhile. The callee must therefore not reach setMCluster on this cluster.
    if (_mcluster != nullptr) _mcluster->requestRemoteCMContact(target);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

QvRegion* QvCluster::getRegion(const string& name) {
    QvRegion* found = nullptr;
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    for (int i = 0; i < _regions.size() && found == nullptr; ++i) {
        QvRegion* r = _regions[i];
        if (r != nullptr && r->name() == name) found = r;
    }
    // Taken while the list is still locked, so the region is held for the caller before anyone can
    // change the list.
    if (found != nullptr) found->get_ref(__PRETTY_FUNCTION__);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return found;
}

QvRegion* QvCluster::localRegion(const string& name) {
    QvCluster* cluster = QvConfig::this_cluster;
    return cluster != nullptr && name.length() > 0 ? cluster->getRegion(name) : nullptr;
}

// A null region is ignored. Names are not checked for duplicates, and getRegion stops at the first
// match in list order.
void QvCluster::addRegion(QvRegion* r) {
    if (r == nullptr) return;
    r->get_ref(__PRETTY_FUNCTION__);
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    _regions.insert(r);
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

int QvCluster::regionCount() {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    int n = _regions.size();
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return n;
}

// Adds to whatever out already holds, without clearing it. Null entries are skipped, so out can
// grow by fewer than regionCount. The label names the references; without one this function's name
// is used.
void QvCluster::getRegions(Vector<QvRegion*>& out, const char* label) {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    for (int i = 0; i < _regions.size(); ++i) {
        if (_regions[i] == nullptr) continue;
        _regions[i]->get_ref(label ? label : __PRETTY_FUNCTION__);
        out.insert(_regions[i]);
    }
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

bool QvCluster::isRegionManagerHost(const string& host) {
    bool found = false;
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    for (int i = 0; i < _regions.size() && !found; ++i) {
        if (_regions[i] == nullptr) continue;
        Vector<string> mgrs(0, 5);
        _regions[i]->get_region_mgr_list(mgrs);
        // A nameCompare result of 0 means the same host, and the first match ends both loops. The
        // region is queried with _lock held for reading.
        for (int j = 0; j < mgrs.size() && !found; ++j) found = Machine::nameCompare(mgrs[j].data(), host.data()) == 0;
    }
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return found;
}

int QvCluster::get_energy_aware_enabled() {
    READ_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    int on = _energy_aware_enabled;
    RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    return on;
}

void QvCluster::set_energy_aware_enabled(int on) {
    WRITE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    _energy_aware_enabled = on;
    RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
}

// A record with a null pointer or a size of zero or less becomes an empty row, so count and
// positions are kept: sizes 3, 0 and 5 give three rows, the second empty. The copying is done
// before the lock is taken, and the old rows, swapped into the local vector, are freed after it is
// released.
void QvCluster::set_energy_coeffs(Vector<datum>& records) {
    std::vector<std::string> copy;
    for (int i = 0; i < records.size(); ++i) {
        const datum& d = records[i];
        copy.emplace_back(d.dptr != nullptr && d.dsize > 0 ? std::string(d.dptr, static_cast<size_t>(d.dsize))
                                                           : std::string());
    }
    WRITE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    _energy_coeffs.swap(copy);
    RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
}

int QvCluster::energy_coeff_count() {
    READ_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    int n = static_cast<int>(_energy_coeffs.size());
    RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    return n;
}

std::vector<std::string> QvCluster::energy_coeff_records() {
    READ_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    std::vector<std::string> copy = _energy_coeffs;
    RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    return copy;
}

// One routine serves both directions, chosen by the stream's XDR operation. Two records with the
// setting on travel as 1, 2, then the two records. Any operation other than encoding takes the
// decoding path.
int QvCluster::route_energy_coeffs(QvStream& s) {
    if (s.xdrs()->x_op == XDR_ENCODE) {
        // Held until the last record is sent, so that the count matches the records and the
        // pointers lent to each datum stay valid.
        READ_LOCK(_energy_lock, __PRETTY_FUNCTION__);
        int on = _energy_aware_enabled;
        int n = static_cast<int>(_energy_coeffs.size());
        int ok = s.route(on) && s.route(n);
        for (int i = 0; ok && i < n; ++i) {
            datum d;
            d.dptr = _energy_coeffs[static_cast<size_t>(i)].data();
            d.dsize = static_cast<int>(_energy_coeffs[static_cast<size_t>(i)].size());
            ok = s.route(&d);
        }
        RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
        return ok ? 1 : 0;
    }
    int on = 0, n = 0;
    if (!s.route(on) || !s.route(n) || n < 0) return 0;
    std::vector<std::string> rows;
    for (int i = 0; i < n; ++i) {
        datum d;
        if (!s.route(&d)) return 0;
        // The decoded bytes are copied into the row, then the buffer that route allocated is freed
        // here.
        rows.emplace_back(d.dptr != nullptr ? std::string(d.dptr, static_cast<size_t>(d.dsize)) : std::string());
        std::free(d.dptr);
    }
    // Reached only after every record has arrived, so a failed decode or a negative count leaves
    // the previous setting and records untouched.
    WRITE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    _energy_aware_enabled = on;
    _energy_coeffs.swap(rows);
    RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    return 1;
}

int QvCluster::supportTopologyScheduling() { return _topology_scheduling.load(); }

void QvCluster::setTopologyScheduling(int on) { _topology_scheduling.store(on); }

// The position in this table is the index into _enforce, so the order here and the switches must
// stay in step.
const char* const QvCluster::enforcedResourceNames[QvCluster::EnforcedResourceCount] = {
    "ConsumableCpus", "ConsumableMemory", "ConsumableVirtualMemory", "ConsumableLargePageMemory"};

// Case is ignored: "consumablecpus" finds index 0 and returns _enforce[0]. An unknown name gives
// 0.
int QvCluster::enforcesResource(const string& name) const {
    for (int i = 0; i < EnforcedResourceCount; ++i)
        if (strcasecmp(enforcedResourceNames[i], name.data()) == 0) return _enforce[i];
    return 0;
}

// Any nonzero value is stored as 1; a name outside the table changes nothing.
void QvCluster::enforceResource(const string& name, int on) {
    for (int i = 0; i < EnforcedResourceCount; ++i)
        if (strcasecmp(enforcedResourceNames[i], name.data()) == 0) _enforce[i] = on ? 1 : 0;
}

void QvCluster::set_resource_manager(const string& name) {
    WRITE_LOCK(_lock, __PRETTY_FUNCTION__);
    _resource_manager = name;
    _resource_manager_changed = 1;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
}

string QvCluster::get_resource_manager() {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    string out = _resource_manager;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return out;
}

int QvCluster::resource_manager_changed() {
    READ_LOCK(_lock, __PRETTY_FUNCTION__);
    const int out = _resource_manager_changed;
    RELEASE_LOCK(_lock, __PRETTY_FUNCTION__);
    return out;
}

void QvCluster::set_capping_stats(const QvEngCappingStats& s) {
    WRITE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    _capping_stats = s;
    RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
}

QvEngCappingStats QvCluster::get_capping_stats() {
    READ_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    QvEngCappingStats out = _capping_stats;
    RELEASE_LOCK(_energy_lock, __PRETTY_FUNCTION__);
    return out;
}

// Works on a snapshot, so _energy_lock is not held while the stream writes. The chain stops at the
// first field that fails, and its order is the wire order, so fields cannot be rearranged on this
// side alone.
int QvCluster::encode_capping_stats(QvStream& s) {
    QvEngCappingStats c = get_capping_stats();
    return s.route(c.ac_energy) && s.route(c.ac_energy_accu) && s.route(c.reserved1) && s.route(c.reserved2) &&
           s.route(c.non_comp_ac_energy) && s.route(c.non_comp_ac_energy_accu) && s.route(c.capping_kwh) &&
           s.route(c.first_update_time) && s.route(c.reset_time);
}
